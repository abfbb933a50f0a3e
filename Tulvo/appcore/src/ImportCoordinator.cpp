/*
 * Brings tunnel configurations into the store from picked files or from the clipboard, and tells
 * the user how it went. Both routes end in importText, which saves the text under a free name and
 * then collects warnings. Files are first read on a worker thread and handled one after another,
 * so that one failure does not stop the rest. Results reach the user through a single current
 * notice, which each new import clears or replaces, and through the id of the last imported
 * tunnel. The coroutines hold a shared pointer to the coordinator, so it must be owned by one.
 */
#include "Tulvo/appcore/ImportCoordinator.hpp"
#include "Tulvo/backend/CountedText.hpp"

#include <unicode/listformatter.h>

#include <cerrno>

#include "Background.hpp"
#include "Files.hpp"
#include "Text.hpp"
#include "Tulvo/appcore/ProblemTexts.hpp"
#include "Tulvo/appcore/system/LocalNetworks.hpp"
#include "Tulvo/backend/CurrentLocale.hpp"
#include "Tulvo/backend/Errors.hpp"
#include "Tulvo/unicode/Unicode.hpp"
#include "TulvoKit/ImportCheck.hpp"
#include "TulvoKit/PlatformTexts.hpp"
#include "TulvoKit/TunnelConfig.hpp"

namespace tulvo::appcore {

namespace {

std::string managedText() {
    return onThisPlatform(backend::utf8(
        QCoreApplication::translate("Tulvo", "This Mac’s tunnels are managed by your organization.")));
}

std::string couldNotImportTheTunnel() {
    return backend::utf8(QCoreApplication::translate("Tulvo", "Could not import the tunnel"));
}

std::string importedTitle(std::size_t count) {
    return backend::utf8(backend::countedText(
        "Imported %n tunnels", QT_TRANSLATE_NOOP("Tulvo", "Imported 1 tunnel"), static_cast<int>(count)));
}

// "office, home, and lab" in the current locale.
std::string listText(const std::vector<std::string>& items) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = backend::currentLocale();
    // The formatter is created on the heap and belongs to the caller, hence the unique_ptr. A
    // failed creation leaves status set, which skips formatting and leads to the plain list.
    std::unique_ptr<icu::ListFormatter> formatter(
        icu::ListFormatter::createInstance(locale, ULISTFMT_TYPE_AND, ULISTFMT_WIDTH_WIDE, status));
    std::vector<icu::UnicodeString> strings;
    for (const auto& item : items) strings.push_back(unicode::fromUTF8(item));
    icu::UnicodeString out;
    if (formatter && U_SUCCESS(status))
        formatter->format(strings.data(), static_cast<int32_t>(strings.size()), out, status);
    // Tested again because format can fail too. The fallback joins with commas alone: "office,
    // home, lab".
    if (!formatter || U_FAILURE(status)) {
        std::string plain;
        for (std::size_t i = 0; i < items.size(); ++i) plain += (i ? ", " : "") + items[i];
        return plain;
    }
    return unicode::toUTF8(out);
}

// The file's name without its extension: a.b.conf proposes a.b; a leading dot starts no extension.
std::string proposedName(const QUrl& url) {
    std::string name = url.fileName().toStdString();
    const std::size_t dot = name.rfind('.');
    // A dot at the very end is no extension either, so "home." stays "home.", and the name cannot
    // become empty by this cut.
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) name.erase(dot);
    return name;
}

ImportCoordinator::Notice makeNotice(std::string title, std::string message, bool fromClipboard) {
    return ImportCoordinator::Notice{UUID(), std::move(title), std::move(message), fromClipboard};
}

// Puts one line break between entries and none after the last, so an empty list gives an empty
// message.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

}  // namespace

ImportCoordinator::ImportCoordinator(std::shared_ptr<TunnelStore> store, Environment environment)
    : store_(std::move(store)), environment_(std::move(environment)) {
    // importText calls this function without testing it, so an environment that leaves it out gets
    // the system's own lookup here.
    if (!environment_.localNetworks) environment_.localNetworks = [] { return system::localNetworks(); };
}

// The specific type for .conf goes first when the system knows one. Plain text and text always
// follow, so a configuration can be picked even without it.
std::vector<ContentType> ImportCoordinator::importableTypes(const std::optional<ContentType>& conf) {
    std::vector<ContentType> types;
    if (conf) types.push_back(*conf);
    types.push_back(ContentType::plainText());
    types.push_back(ContentType::text());
    return types;
}

// The list is built on the first call and kept for the life of the process, which makes the
// returned reference lasting.
const std::vector<ContentType>& ImportCoordinator::importableTypes() {
    static const std::vector<ContentType> types = importableTypes(ContentType::forConfExtension());
    return types;
}

void ImportCoordinator::setNotice(std::optional<Notice> notice) {
    // The comparison must come before the move, which replaces the old notice. Observers are told
    // only of a real change, clearing included.
    const bool changed = notice != notice_;
    notice_ = std::move(notice);
    if (changed) Q_EMIT noticeChanged();
    // Every new notice is spoken while there is no list to show it beside.
    if (notice_ && store_->tunnels().empty() && !store_->loadError()) {
        announce(notice_->message.empty() ? notice_->title : notice_->title + "\n" + notice_->message);
    }
}

void ImportCoordinator::setLastImported(std::optional<UUID> id) {
    if (id == lastImported_) return;
    lastImported_ = id;
    Q_EMIT lastImportedChanged();
}

// An announcer from the environment takes precedence and is also handed the names the store gives
// for announcing; without one the store speaks the message itself.
void ImportCoordinator::announce(const std::string& message) const {
    if (environment_.announcer) {
        environment_.announcer->announce(message, store_->announcedNames());
    } else {
        store_->announce(message);
    }
}

std::optional<std::string> ImportCoordinator::inlineNoticeText(bool fromClipboard) const {
    // Text for the empty list only: once there is a tunnel nothing is returned. The origin must
    // match too, so a notice about the clipboard is not shown where one about files is asked for.
    if (!store_->tunnels().empty() || !notice_ || notice_->fromClipboard != fromClipboard)
        return std::nullopt;
    return notice_->message.empty() ? notice_->title : notice_->title + "\n" + notice_->message;
}

// ---- reading ----

std::string ImportCoordinator::notAConfigurationText() {
    return backend::utf8(
        QCoreApplication::translate("Tulvo", "This is not a WireGuard configuration. Choose a .conf file."));
}

// Runs on a worker thread when called through readConfigurationFile, so it works only on its
// argument and reports by throwing. System failures keep their errno, while content that cannot be
// a configuration gets one common text.
std::string ImportCoordinator::readConfigurationFileNow(const std::string& path) {
    // Access to a file the user picked needs no grant on this system.
    const ReadOutcome outcome = readRegularFile(path, maximumBytes);
    switch (outcome.kind) {
        case ReadOutcome::Kind::openFailed:
            // Zero would describe a failure as success, so a missing errno becomes a general
            // input/output error.
            throw posixError(outcome.error ? outcome.error : EIO);
        case ReadOutcome::Kind::readFailed:
            throw posixError(outcome.error);
        case ReadOutcome::Kind::notRegular:
        case ReadOutcome::Kind::tooLarge:
            throw backend::BackendError::message(notAConfigurationText());
        case ReadOutcome::Kind::read:
            break;
    }
    // An empty file and one that is not UTF-8 are turned away here, before the text reaches the
    // store.
    if (outcome.bytes.empty() || !isValidUTF8(outcome.bytes))
        throw backend::BackendError::message(notAConfigurationText());
    return outcome.bytes;
}

QCoro::Task<std::string> ImportCoordinator::readConfigurationFile(QUrl url) {
    const std::string path = url.toLocalFile().toStdString();
    // The path is captured by value, so the worker has its own string and does not touch this
    // coroutine's frame.
    auto reading = detail::onWorkerThread([path] { return readConfigurationFileNow(path); });
    std::string text = co_await reading;
    co_return text;
}

// ---- importing ----

QCoro::Task<ImportCoordinator::Imported> ImportCoordinator::importText(std::string text,
                                                                       std::string proposed) {
    // Keeps the coordinator alive while the save is awaited, since its members are used
    // afterwards.
    auto self = shared_from_this();
    // The proposed name is only a wish. The name returned here is the one saved, checked and
    // reported, so callers must show Imported::name and not what they proposed.
    const std::string name = store_->uniqueName(proposed, std::nullopt);
    auto saving = store_->save(std::nullopt, name, text, std::nullopt, true);
    const UUID id = co_await saving;
    // Reached only when the save succeeded; a failed save throws out of the await and leaves the
    // last imported id as it was.
    setLastImported(id);
    // Checked again with this computer's own networks, so that overlaps with them are reported.
    const ImportCheck check = TunnelConfig::importCheck(text, name, environment_.localNetworks());
    Imported imported{name, {}};
    for (const ConfigIssue& issue : check.warnings()) {
        // Informational issues are left out, so they alone do not cause a notice after an import.
        if (issue.isInformational()) continue;
        imported.warnings.push_back(displayText(issue));
    }
    co_return imported;
}

QCoro::Task<void> ImportCoordinator::importFiles(std::vector<QUrl> urls) {
    auto self = shared_from_this();
    // The policy may have changed since it was last read.
    auto refreshing = store_->refreshPolicy();
    co_await refreshing;
    // Under a managed policy nothing is read or saved, and the notice gives the reason.
    if (store_->policy().isManaged) {
        setNotice(makeNotice(managedText(), "", false));
        co_return;
    }
    // Cleared before work starts because a single import without warnings sets no notice at the
    // end, and an older one would otherwise remain.
    setNotice(std::nullopt);
    std::vector<std::string> failures;
    std::vector<std::string> imported;
    std::vector<std::string> warnings;
    for (const QUrl& url : urls) {
        // URLs that are not local files are passed over without being counted as imported or
        // failed.
        if (!url.isLocalFile()) continue;
        const std::string fileName = url.fileName().toStdString();
        auto failureLine = [&](const std::exception_ptr& error) {
            //: One line of the notice after a failed import: the file's name, then why it failed.
            failures.push_back(
                backend::utf8(QCoreApplication::translate("Tulvo", "%1: %2")
                                  .arg(backend::qs(fileName), backend::qs(backend::descriptionOf(error)))));
        };
        std::string text;
        // Reading and saving have separate try blocks, but both end in the same kind of failure
        // line. A file that could not be read skips the save, and the loop goes on with the next
        // one.
        std::exception_ptr failure;
        try {
            auto reading = readConfigurationFile(url);
            text = co_await reading;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            failureLine(failure);
            continue;
        }
        try {
            auto importing = importText(text, proposedName(url));
            Imported result = co_await importing;
            imported.push_back(result.name);
            warnings.insert(warnings.end(), result.warnings.begin(), result.warnings.end());
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) failureLine(failure);
    }
    // One notice is shown, and failures outrank warnings, which outrank plain success. If three
    // files are given, one fails and two import with warnings, only the failure is told. Without
    // failures or warnings, two or more imports are listed by name and a single one sets no
    // notice.
    if (!failures.empty()) {
        setNotice(makeNotice(
            backend::utf8(backend::countedText("Could not import %n tunnels",
                                               QT_TRANSLATE_NOOP("Tulvo", "Could not import 1 tunnel"),
                                               static_cast<int>(failures.size()))),
            joined(failures), false));
    } else if (!warnings.empty()) {
        // The title counts every tunnel imported, including those without warnings, while the
        // message holds just the warnings.
        setNotice(makeNotice(importedTitle(imported.size()), joined(warnings), false));
    } else if (imported.size() >= 2) {
        setNotice(makeNotice(importedTitle(imported.size()), listText(imported), false));
    }
}

QCoro::Task<void> ImportCoordinator::importPasted(std::string text) {
    auto self = shared_from_this();
    //: The name a tunnel imported from the clipboard starts with.
    const std::string name = backend::utf8(QCoreApplication::translate("Tulvo", "Pasted Tunnel"));
    std::exception_ptr failure;
    try {
        auto importing = importText(std::move(text), name);
        Imported result = co_await importing;
        // Warnings after a successful paste are not marked as coming from the clipboard; only a
        // failure is, which lets inlineNoticeText tell the two apart.
        if (!result.warnings.empty()) setNotice(makeNotice(importedTitle(1), joined(result.warnings), false));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) setNotice(makeNotice(couldNotImportTheTunnel(), backend::descriptionOf(failure), true));
}

void ImportCoordinator::pasteFromClipboard() {
    // Uses the policy as last read, without refreshing it, and does nothing at all when tunnels
    // are managed.
    if (store_->policy().isManaged) return;
    setNotice(std::nullopt);
    const std::shared_ptr<Clipboard> clipboard =
        environment_.clipboard ? environment_.clipboard : sharedClipboard();
    const std::optional<std::string> text = clipboard ? clipboard->text() : std::nullopt;
    // A cheap test before importing: the text must fit the same byte limit as a file and hold the
    // section header somewhere, in upper or lower case, so "[INTERFACE]" passes. Real errors in
    // the configuration come out in importText.
    if (text && text->size() <= maximumBytes &&
        unicode::lowercased(*text).find("[interface]") != std::string::npos) {
        // The task is not awaited. The coroutine runs on by itself, keeps the coordinator alive
        // and turns its own failures into a notice.
        importPasted(*text);
        return;
    }
    setNotice(makeNotice(
        backend::utf8(QCoreApplication::translate("Tulvo", "No configuration on the clipboard")),
        backend::utf8(QCoreApplication::translate(
            "Tulvo",
            "Copy the text of a WireGuard configuration (it starts with [Interface]) and try again.")),
        true));
}

void ImportCoordinator::handleImporterResult(ImporterResult result) {
    if (auto* urls = std::get_if<std::vector<QUrl>>(&result)) {
        importFiles(std::move(*urls));
        return;
    }
    const ImporterError& error = std::get<ImporterError>(result);
    // Cancelling is no failure, so an earlier notice stays as it was.
    if (error.code == ImporterError::userCancelledCode) return;
    setNotice(makeNotice(couldNotImportTheTunnel(), error.description, false));
}

}  // namespace tulvo::appcore
