#pragma once
// The decisions of the diagnostics window of one tunnel: the report it shows, copies and saves,
// whether addresses and host names stay in it, and its DNS test. The window (DiagnosticsView)
// only renders this and forwards what the user does. Main thread only; `changed` is sent after
// any of the state below changed.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Tulvo/appcore/Announcer.hpp"
#include "Tulvo/appcore/ApplicationHost.hpp"
#include "Tulvo/appcore/DNSTester.hpp"
#include "Tulvo/appcore/Diagnostics.hpp"
#include "Tulvo/appcore/TunnelStore.hpp"
#include "TulvoKit/UUID.hpp"

namespace tulvo::appcore {

class DiagnosticsModel : public QObject {
    Q_OBJECT

  public:
    struct Environment {
        // Default: DNSTester::resolve.
        std::function<QCoro::Task<DNSTester::Result>(std::string)> resolve;
        std::shared_ptr<Clipboard> clipboard;  // default: sharedClipboard() at each use
        std::shared_ptr<Announcer> announcer;  // default: the store's announcements
        ReportEnvironment report;              // what the report reads of the system
    };

    DiagnosticsModel(std::shared_ptr<TunnelStore> store, UUID tunnelID, Environment environment = {});

    const UUID& tunnelID() const noexcept { return tunnelID_; }

    // ---- the report ----
    // Empty until the first build; kept when the tunnel goes away.
    const std::string& report() const noexcept { return report_; }
    bool includeAddresses() const noexcept { return includeAddresses_; }
    // Rebuilds the report at once from the live data already held.
    void setIncludeAddresses(bool value);
    // The toggle and the note are offered: the tunnel exists, the computer is not managed and
    // no profile installed the tunnel.
    bool canIncludeDetails() const;
    // The sheet opened: fetches fresh details of a running tunnel, then builds the report.
    QCoro::Task<void> appear();
    void rebuildReport();

    void copyReport();
    // "Tulvo Diagnostics".
    static std::string defaultReportFileName();
    // Writes the report to the file; false, with saveError set, when that failed.
    bool saveReport(const std::string& path);
    // Why the last save failed; none after a successful one.
    const std::optional<std::string>& saveError() const noexcept { return saveError_; }
    void clearSaveError();

    // ---- the DNS test ----
    const std::string& dnsName() const noexcept { return dnsName_; }
    // Any edit drops the shown result, so a result always belongs to the name in the field.
    void setDnsName(std::string name);
    const std::optional<DNSTester::Result>& dnsResult() const noexcept { return dnsResult_; }
    bool resolving() const noexcept { return resolving_; }
    // The name without spaces and tabs around it is not empty, and no lookup runs.
    bool canResolve() const;
    // Looks the trimmed name up; the result is dropped when the field changed meanwhile, else
    // shown and announced.
    void runDNSTest();
    // The last result's error text, for the field's accessibility.
    std::optional<std::string> dnsError() const;

  Q_SIGNALS:
    void changed();

  private:
    static QCoro::Task<void> lookUp(QPointer<DiagnosticsModel> self, std::string name);
    // Through the store's announcements (their log hides its names and `alsoHosts`).
    void announce(const std::string& message, std::vector<std::string> alsoHosts = {}) const;

    std::shared_ptr<TunnelStore> store_;
    UUID tunnelID_;
    Environment environment_;
    std::string report_;
    bool includeAddresses_ = false;
    std::optional<std::string> saveError_;
    std::string dnsName_;
    std::optional<DNSTester::Result> dnsResult_;
    bool resolving_ = false;
};

}  // namespace tulvo::appcore
