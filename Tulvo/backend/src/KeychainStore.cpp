/*
 * Keeps the texts of tunnels in a secret store, under a common service name with the tunnel's UUID
 * as the account. read(), write() and deleteItem() deal with a single item, list() gives the ids
 * found, and readAll() fetches the lot in one search as a Texts object that is then asked per id.
 * A missing item is an ordinary result, while other failures are logged by status code and thrown.
 * Texts overwrites its secrets when it is destroyed or assigned to.
 */
#include "Tulvo/backend/KeychainStore.hpp"

#include <sodium.h>

#include "Tulvo/backend/Utf8.hpp"
#include "TulvoKit/PlatformTexts.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "platform/log/Logger.hpp"

namespace tulvo::backend {

namespace {

const platform::Logger& log() {
    static const platform::Logger logger(TulvoIdentifiers::appBundleID, "keychain");
    return logger;
}

// Decodes each sequence, as the lead byte alone does not prove it valid. E2 82 AC gives U+20AC and
// passes; C0 80 gives 0, below the 0x80 a two-byte form must reach, and is refused, as are
// surrogates, values above 0x10FFFF and sequences cut short.
bool isValidUTF8(const std::string& text) {
    std::size_t i = 0;
    const auto n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + length > n) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        const std::uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

void wipe(std::string& text) {
    // A plain memset before the clear could be optimised away; sodium_memzero is not.
    if (!text.empty()) sodium_memzero(text.data(), text.size());
    text.clear();
}

}  // namespace

std::optional<std::string> KeychainStore::KeychainError::errorDescription() const {
    return onThisPlatform(utf8(QCoreApplication::translate(
        "Tulvo", "Couldn’t save the tunnel to your Keychain. Unlock the Keychain and try again.")));
}

keychain::ItemQuery KeychainStore::baseQuery(const UUID& id) {
    return keychain::ItemQuery{TulvoIdentifiers::keychainService, id.uuidString()};
}

// The old secrets are overwritten before the new ones move in. Without the self-check, assigning
// an object to itself would wipe what it should keep.
KeychainStore::Texts& KeychainStore::Texts::operator=(Texts&& other) noexcept {
    if (this != &other) {
        wipe();
        entries_ = std::move(other.entries_);
        ids_ = std::move(other.ids_);
    }
    return *this;
}

KeychainStore::Texts::~Texts() {
    wipe();
}

void KeychainStore::Texts::wipe() noexcept {
    for (auto& [account, entry] : entries_) {
        if (entry.data) backend::wipe(*entry.data);
    }
    entries_.clear();
}

// No entry means no such item and gives nullopt; an entry without data was found but could not be
// used, and throws. One unreadable item therefore fails the look-up of its own id, not readAll().
// The result is a copy that wipe() does not reach.
std::optional<std::string> KeychainStore::Texts::text(const UUID& id) const {
    auto it = entries_.find(id.uuidString());
    if (it == entries_.end()) return std::nullopt;
    if (it->second.data) return it->second.data;
    log().error("read failed: %d", static_cast<int>(it->second.status));
    throw BackendError::configurationUnreadable();
}

KeychainStore::Texts KeychainStore::readAll() {
    std::vector<keychain::FoundSecret> items;
    const keychain::Status status = keychain::itemStore()->copyItemsWithData(
        keychain::ItemQuery{TulvoIdentifiers::keychainService}, items);
    Texts texts;
    if (status == keychain::errSecItemNotFound) return texts;
    if (status != keychain::errSecSuccess) {
        keychain::wipeSecrets(items);
        log().error("read failed: %d", static_cast<int>(status));
        throw BackendError::configurationUnreadable();
    }
    for (keychain::FoundSecret& item : items) {
        if (!item.account) continue;
        if (auto id = UUID::fromUUIDString(*item.account)) texts.ids_.push_back(*id);
        // The first item with a given account wins; the data of a repeat is not taken, though its
        // id has been added above.
        auto [entry, inserted] = texts.entries_.try_emplace(*item.account);
        if (!inserted) continue;
        if (!item.data) {
            entry->second.status = keychain::errSecInteractionNotAllowed;
        } else if (isValidUTF8(*item.data)) {
            entry->second.data = std::move(item.data);
        } else {
            entry->second.status = keychain::errSecSuccess;  // read, but not text
        }
    }
    // Clears what the loop did not move into texts, such as repeated items or data that is not
    // UTF-8.
    keychain::wipeSecrets(items);
    return texts;
}

std::optional<std::string> KeychainStore::read(const UUID& id) {
    std::string data;
    const keychain::Status status = keychain::itemStore()->copyData(baseQuery(id), data);
    if (status == keychain::errSecItemNotFound) return std::nullopt;
    // Reading can succeed and still yield bytes that are not UTF-8; these are wiped and reported
    // as unreadable, not as missing.
    if (status == keychain::errSecSuccess && isValidUTF8(data)) return data;
    wipe(data);
    log().error("read failed: %d", static_cast<int>(status));
    throw BackendError::configurationUnreadable();
}

void KeychainStore::write(const std::string& text, const UUID& id, const std::string& name) {
    keychain::ItemAttributes attributes{std::string(TulvoProduct::name) + ": " + name, text};
    const auto query = baseQuery(id);
    auto store = keychain::itemStore();
    // Adding follows only when the update found no item, so a later save replaces the text instead
    // of creating a second item. The copy in attributes is wiped before the status is checked,
    // which covers success and failure alike.
    keychain::Status status = store->update(query, attributes);
    if (status == keychain::errSecItemNotFound) status = store->add(query, attributes);
    wipe(attributes.data);
    if (status != keychain::errSecSuccess) {
        log().error("write failed: %d", static_cast<int>(status));
        throw KeychainError();
    }
}

void KeychainStore::deleteItem(const UUID& id) {
    const keychain::Status status = keychain::itemStore()->remove(baseQuery(id));
    // An item already gone counts as deleted, so a caller may repeat a deletion.
    if (status == keychain::errSecSuccess || status == keychain::errSecItemNotFound) return;
    log().error("delete failed: %d", static_cast<int>(status));
    throw SystemError(keychain::statusErrorDomain, status, "");
}

std::vector<UUID> KeychainStore::list() {
    std::vector<keychain::FoundItem> items;
    const keychain::Status status =
        keychain::itemStore()->copyItems(keychain::ItemQuery{TulvoIdentifiers::keychainService}, items);
    if (status == keychain::errSecItemNotFound) return {};
    if (status != keychain::errSecSuccess) {
        log().error("listing failed: %d", static_cast<int>(status));
        throw BackendError::configurationUnreadable();
    }
    std::vector<UUID> ids;
    for (const auto& item : items) {
        if (!item.account) continue;
        if (auto id = UUID::fromUUIDString(*item.account)) ids.push_back(*id);
    }
    return ids;
}

}  // namespace tulvo::backend
