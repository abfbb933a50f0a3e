#pragma once
// Turns WireGuard configurations that reach the app from outside into stored tunnels: files
// picked in the file dialog, dropped on the dashboard or handed to the app to open, and text on
// the clipboard. Each configuration is named after its file (or "Pasted Tunnel") and saved
// through the store as a new tunnel; the outcome is one Notice that the views show.
//
// Files are read only when they are regular files, opened without blocking (a pipe or a device
// is refused, never waited on), of 1 to 1,000,000 bytes of well-formed UTF-8.
//
// Main thread only, except readConfigurationFile, which reads on a worker thread. Observable:
// noticeChanged and lastImportedChanged are sent only when the value changes.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Tulvo/appcore/Announcer.hpp"
#include "Tulvo/appcore/ApplicationHost.hpp"
#include "Tulvo/appcore/ConfDocument.hpp"
#include "Tulvo/appcore/TunnelStore.hpp"
#include "TulvoKit/IPCIDR.hpp"
#include "TulvoKit/UUID.hpp"

namespace tulvo::appcore {

// How a file dialog ended without files.
struct ImporterError {
    // The user cancelled the dialog.
    static constexpr std::int64_t userCancelledCode = 3072;
    std::int64_t code = userCancelledCode;
    std::string description;
};
// A file dialog's outcome: the chosen files, or why there are none.
using ImporterResult = std::variant<std::vector<QUrl>, ImporterError>;

class ImportCoordinator : public QObject, public std::enable_shared_from_this<ImportCoordinator> {
    Q_OBJECT

  public:
    struct Notice {
        UUID id = UUID();  // fresh for every notice, so that two with the same texts still differ
        std::string title;
        std::string message;         // one item per line; may be empty
        bool fromClipboard = false;  // the paste command's own notices
        friend bool operator==(const Notice&, const Notice&) = default;
    };

    struct Environment {
        std::shared_ptr<Clipboard> clipboard;                // default: sharedClipboard() at each use
        std::function<std::vector<IPCIDR>()> localNetworks;  // default: localNetworks()
        std::shared_ptr<Announcer> announcer;                // default: the store's announcements
    };

    // The largest file and clipboard text imported, in bytes; the document readers keep to it too.
    static constexpr std::uint64_t maximumBytes = 1000000;
    // What the importer says of a file that holds no configuration it can read (also one that is
    // too large).
    static std::string notAConfigurationText();

    explicit ImportCoordinator(std::shared_ptr<TunnelStore> store, Environment environment = {});

    // The types the file dialogs offer: the configuration's type (when the MIME database has
    // one for *.conf), plain text, text.
    static const std::vector<ContentType>& importableTypes();
    static std::vector<ContentType> importableTypes(const std::optional<ContentType>& conf);

    const std::optional<Notice>& notice() const noexcept { return notice_; }
    // Views set none when the user dismisses the notice.
    void setNotice(std::optional<Notice> notice);
    const std::optional<UUID>& lastImported() const noexcept { return lastImported_; }
    TunnelStore& store() const noexcept { return *store_; }

    // The paste command: imports the clipboard's text as "Pasted Tunnel" in a task of its own.
    void pasteFromClipboard();
    // A file dialog finished: imports the files in a task of its own, or shows why it failed
    // (nothing when the user cancelled).
    void handleImporterResult(ImporterResult result);
    // Imports every file URL of the list, one after the other; other URLs are skipped.
    QCoro::Task<void> importFiles(std::vector<QUrl> urls);

    // The notice for a view that shows it inline while there are no tunnels: none unless the
    // store's list is empty and the notice's fromClipboard is the argument; else its title and,
    // on the next line, its message when there is one.
    std::optional<std::string> inlineNoticeText(bool fromClipboard) const;
    // The same text, under the name the views use for its accessibility.
    std::optional<std::string> accessibilityErrorText(bool fromClipboard) const {
        return inlineNoticeText(fromClipboard);
    }

    struct Imported {
        std::string name;                   // the saved name
        std::vector<std::string> warnings;  // the findings to report, as sentences
    };
    // Saves the text as a new tunnel under a unique form of the proposed name. Throws what the
    // store's save throws.
    QCoro::Task<Imported> importText(std::string text, std::string proposedName);
    // Imports pasted text and reports the outcome.
    QCoro::Task<void> importPasted(std::string text);
    // Reads a configuration file on a worker thread. Throws SystemError when it cannot be
    // opened, BackendError::message for anything that is not a configuration's text.
    static QCoro::Task<std::string> readConfigurationFile(QUrl url);
    // The same, blocking, on the calling thread.
    static std::string readConfigurationFileNow(const std::string& path);

  Q_SIGNALS:
    void noticeChanged();
    void lastImportedChanged();

  private:
    void setLastImported(std::optional<UUID> id);
    void announce(const std::string& message) const;

    std::shared_ptr<TunnelStore> store_;
    Environment environment_;
    std::optional<Notice> notice_;
    std::optional<UUID> lastImported_;
};

}  // namespace tulvo::appcore
