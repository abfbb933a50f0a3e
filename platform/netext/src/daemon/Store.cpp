/*
 * Reads and writes the daemon's JSON state as root-only files, and reads profiles from a separate
 * folder. Store::open must come first, since it creates the folders that the writers need. Content
 * is written through writeFileAtomically, so a reader sees the old or the new document, and read
 * through readSmallFile, which refuses links, oversized files and files that others can write.
 * Store's readers treat missing or damaged data as absent and go on; save, remove, setApproved and
 * saveReleases throw instead. Nothing is cached, so each call works on the disk.
 */
#include "Store.hpp"

#include "Log.hpp"
#include "TulvoKit/UUID.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tulvo::netd {

namespace {

constexpr std::size_t maxFileSize = 4 << 20;

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Returns false on any failure, and then out may hold a partial text, so callers must check the
// result before using it. The checks are made on the open descriptor, not on the path, so the file
// checked is the file read. O_NOFOLLOW makes the open fail when the last path component is a
// symbolic link.
bool readSmallFile(const std::string& path, std::string* out, bool requireRootOwned) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    bool ok =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= maxFileSize;
    // Mode 0644 passes, 0664 and 0666 do not: others may read the file, but only its owner, root,
    // may write it.
    if (ok && requireRootOwned) ok = st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (ok) {
        out->clear();
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            out->append(buf, static_cast<std::size_t>(n));
            // The size from fstat is outdated if the file grows while it is read, so the limit is
            // checked again after each block.
            if (out->size() > maxFileSize) {
                ok = false;
                break;
            }
        }
        if (n < 0) ok = false;
    }
    close(fd);
    return ok;
}

// Creates one level only, so the parent must exist. An existing folder is accepted if root owns
// it; lstat rather than stat makes a symbolic link fail the folder check. Loose permissions are
// tightened rather than refused: 0755 has 055 of the 077 bits set and becomes 0700.
void ensurePrivateDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("cannot create " + path);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error(path + " is not a folder");
    if (st.st_uid != 0) throw std::runtime_error(path + " is not owned by root");
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0)
        throw std::runtime_error("cannot restrict " + path);
}

}  // namespace

// A failure up to and including the rename leaves the target as it was, and the temporary file is
// removed. That file sits in the target's folder because rename cannot cross file systems. The
// given mode is narrowed by the process umask.
void writeFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    unsigned char random[8];
    randombytes_buf(random, sizeof random);
    char suffix[17];
    for (int i = 0; i < 8; ++i) std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
    std::string temp = dir + "/." + suffix + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) throwErrno("create " + temp);
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is kept before close and unlink, which may change it.
            int e = errno;
            close(fd);
            unlink(temp.c_str());
            throw std::system_error(e, std::generic_category(), "write " + temp);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an empty or partial file.
    if (fsync(fd) != 0) {
        int e = errno;
        close(fd);
        unlink(temp.c_str());
        throw std::system_error(e, std::generic_category(), "sync " + temp);
    }
    close(fd);
    if (rename(temp.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(temp.c_str());
        throw std::system_error(e, std::generic_category(), "rename " + temp);
    }
    // Syncing the folder makes the rename itself last through a crash. It is best effort: the new
    // file is already in place and a failure is not reported.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

std::string newIdentifier() {
    return UUID().uuidString();
}

// Accepts the 8-4-4-4-12 form with upper-case hex digits only; lower case is refused. save and
// remove build paths from the identifier, so this check also keeps slashes and dots out of them.
bool isIdentifier(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

Store::Store(std::string directory) : directory_(std::move(directory)) {}

void Store::open() {
    ensurePrivateDirectory(directory_);
    ensurePrivateDirectory(configurationsDir());
}

std::vector<StoredConfiguration> Store::load() const {
    std::vector<StoredConfiguration> out;
    DIR* dir = opendir(configurationsDir().c_str());
    if (dir == nullptr) return out;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        // 36 identifier characters plus the 5 of ".json" make 41. Leftover temporary files, a dot
        // with 16 digits and ".tmp", do not match and are passed over.
        if (name.size() == 41 && name.substr(36) == ".json" && isIdentifier(name.substr(0, 36)))
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::string text;
        if (!readSmallFile(configurationsDir() + "/" + name, &text, true)) {
            log::warning("store", "stored configuration " + name + " cannot be read; skipped");
            continue;
        }
        try {
            auto doc = wire::parseObject(text);
            wire::Reader r(doc, "");
            StoredConfiguration s;
            s.owner = static_cast<uid_t>(r.integer("owner", 0, 0xfffffffe));
            s.configuration = wire::configurationFrom(r.object("configuration"));
            // Set by where the file was found and not by what it says, so a stored document cannot
            // pass as a profile.
            s.configuration.isProfileInstalled = false;
            s.stoppedByAdministrator = r.optionalBoolean("stoppedByAdministrator").value_or(false);
            // The file name and the identifier inside must agree, since save and remove find the
            // file by identifier alone. A copy under another name would otherwise load as a
            // duplicate that they never touch.
            if (s.configuration.identifier != name.substr(0, 36))
                throw wire::ProtocolError("identifier does not match");
            out.push_back(std::move(s));
        } catch (const wire::ProtocolError& e) {
            log::warning("store", "stored configuration " + name + " is damaged (" + e.what() + "); skipped");
        }
    }
    return out;
}

void Store::save(const StoredConfiguration& stored) {
    if (!isIdentifier(stored.configuration.identifier))
        throw std::system_error(EINVAL, std::generic_category(), "identifier");
    wire::Json doc{{"owner", stored.owner}, {"configuration", wire::toJson(stored.configuration)}};
    if (stored.stoppedByAdministrator) doc["stoppedByAdministrator"] = true;
    writeFileAtomically(configurationsDir() + "/" + stored.configuration.identifier + ".json",
                        wire::dump(doc), 0600);
}

void Store::remove(const std::string& identifier) {
    if (!isIdentifier(identifier)) return;
    std::string path = configurationsDir() + "/" + identifier + ".json";
    if (unlink(path.c_str()) != 0 && errno != ENOENT) throwErrno("remove " + path);
    // The leading :: is needed because the member Store::open hides the system call here.
    int dfd = ::open(configurationsDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

// Fails closed: a missing, unreadable or damaged file counts as not approved.
bool Store::approved() const {
    std::string text;
    if (!readSmallFile(directory_ + "/approval.json", &text, true)) return false;
    try {
        auto doc = wire::parseObject(text);
        return wire::Reader(doc, "").boolean("approved");
    } catch (const wire::ProtocolError&) {
        return false;
    }
}

void Store::setApproved(bool approved) {
    writeFileAtomically(directory_ + "/approval.json", wire::dump(wire::Json{{"approved", approved}}), 0600);
}

// Errors are caught at two levels: a damaged record loses only itself, while a document that does
// not parse or has no usable list gives an empty result.
std::vector<PendingRelease> Store::releases() const {
    std::vector<PendingRelease> out;
    std::string text;
    if (!readSmallFile(directory_ + "/releases.json", &text, true)) return out;
    try {
        auto doc = wire::parseObject(text);
        const auto& list = wire::Reader(doc, "").array("releases", 1 << 16);
        for (std::size_t i = 0; i < list.size(); ++i) {
            try {
                wire::Reader r(list[i], "releases[" + std::to_string(i) + "]");
                PendingRelease release;
                release.identifier = r.optionalString("identifier", 64);
                release.tunnelID = r.optionalString("tunnelID", 64);
                if (auto owner = r.optionalInteger("owner", 0, 0xfffffffe))
                    release.owner = static_cast<uid_t>(*owner);
                if (release.identifier || release.tunnelID) out.push_back(std::move(release));
            } catch (const wire::ProtocolError& e) {
                log::warning("store", std::string("a record of a removed configuration is damaged (") +
                                          e.what() + "); skipped");
            }
        }
    } catch (const wire::ProtocolError& e) {
        log::warning("store", std::string("the records of removed configurations are damaged (") + e.what() +
                                  "); ignored");
    }
    return out;
}

void Store::saveReleases(const std::vector<PendingRelease>& releases) {
    const std::string path = directory_ + "/releases.json";
    // An empty list is stored as no file, which releases() reads back as an empty list.
    if (releases.empty()) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT) throwErrno("remove " + path);
        return;
    }
    wire::Json list = wire::Json::array();
    for (const auto& release : releases) {
        wire::Json j = wire::Json::object();
        if (release.identifier) j["identifier"] = *release.identifier;
        if (release.tunnelID) j["tunnelID"] = *release.tunnelID;
        if (release.owner) j["owner"] = *release.owner;
        list.push_back(std::move(j));
    }
    writeFileAtomically(path, wire::dump(wire::Json{{"releases", std::move(list)}}), 0600);
}

// Unlike the other writers it logs a failed write and returns, so a full disk does not stop the
// caller.
void Store::saveLeftovers(const wire::Json& record) {
    try {
        if (record.empty()) {
            unlink((directory_ + "/leftovers.json").c_str());
        } else {
            writeFileAtomically(directory_ + "/leftovers.json", wire::dump(record), 0600);
        }
    } catch (const std::system_error& e) {
        log::warning("store", std::string("cannot record the tunnel's outside routes: ") + e.what());
    }
}

wire::Json Store::leftovers() const {
    std::string text;
    if (!readSmallFile(directory_ + "/leftovers.json", &text, true)) return wire::Json::object();
    try {
        return wire::parseObject(text);
    } catch (const wire::ProtocolError&) {
        return wire::Json::object();
    }
}

netext::Configuration profileFrom(const std::string& text, const std::string& fileName,
                                  const std::string& extensionID) {
    auto doc = wire::parseObject(text);
    wire::Reader r(doc, "");
    netext::Configuration c;
    unsigned char digest[crypto_hash_sha256_BYTES];
    // The identifier comes from the hash of the file name, not of the content, so an edited
    // profile keeps it and a renamed one becomes a different configuration. Only the leading bytes
    // of the digest, as many as a UUID holds, are used.
    std::string seed = "profile\n" + fileName;
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
    UUID::Bytes identity;
    std::copy_n(digest, identity.size(), identity.begin());
    c.identifier = UUID(identity).uuidString();
    c.localizedDescription = r.optionalString("name").value_or("");
    c.isEnabled = r.optionalBoolean("enabled").value_or(true);
    c.isOnDemandEnabled = r.optionalBoolean("onDemandEnabled").value_or(false);
    // An explicit null counts as absent, so onDemandRules stays unset rather than becoming an
    // empty list.
    if (r.has("onDemandRules") && !r.isNull("onDemandRules")) {
        std::vector<netext::OnDemandRule> rules;
        const auto& list = r.array("onDemandRules", 64);
        for (std::size_t i = 0; i < list.size(); ++i)
            rules.push_back(
                wire::onDemandRuleFrom(wire::Reader(list[i], "onDemandRules[" + std::to_string(i) + "]")));
        c.onDemandRules = std::move(rules);
    }
    netext::TunnelProviderProtocol p;
    p.providerBundleIdentifier = r.optionalString("providerBundleIdentifier", 255).value_or(extensionID);
    p.serverAddress = r.optionalString("serverAddress").value_or("");
    if (r.has("providerConfiguration") && !r.isNull("providerConfiguration"))
        p.providerConfiguration =
            wire::dictionaryFrom(doc.at("providerConfiguration"), "providerConfiguration");
    c.protocolConfiguration = std::move(p);
    c.isProfileInstalled = true;
    return c;
}

std::vector<netext::Configuration> readProfiles(const std::string& directory,
                                                const std::string& extensionID) {
    std::vector<netext::Configuration> out;
    struct stat st {};
    if (stat(directory.c_str(), &st) != 0) return out;
    // Whoever can write the folder can add or swap files, so the folder must meet the same
    // ownership and mode rule as the files in it.
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        log::warning("profiles", "the profiles folder is not owned by root or is open to others; ignored");
        return out;
    }
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return out;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.size() > 5 && name[0] != '.' && name.substr(name.size() - 5) == ".json")
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::string text;
        if (!readSmallFile(directory + "/" + name, &text, true)) {
            log::warning("profiles",
                         "profile " + name + " is not a root-owned file writable only by root; ignored");
            continue;
        }
        try {
            out.push_back(profileFrom(text, name, extensionID));
        } catch (const wire::ProtocolError& e) {
            log::warning("profiles", "profile " + name + " cannot be read (" + e.what() + "); ignored");
        }
    }
    return out;
}

}  // namespace tulvo::netd
