/*
 * Keeps the state of the diagnostics window for one tunnel: the report, the last save error and a
 * DNS test. The report is built when the window appears and when the address setting changes, and
 * copying and saving use that stored text. Changes in the store are only passed on as changed.
 * Both coroutines hold a QPointer to the model and test it after waiting, because the model may be
 * gone by then.
 */
#include "Tulvo/appcore/DiagnosticsModel.hpp"

#include <QPointer>

#include "Text.hpp"
#include "Tulvo/appcore/ConfDocument.hpp"
#include "Tulvo/backend/Errors.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

namespace tulvo::appcore {

DiagnosticsModel::DiagnosticsModel(std::shared_ptr<TunnelStore> store, UUID tunnelID, Environment environment)
    : store_(std::move(store)), tunnelID_(tunnelID), environment_(std::move(environment)) {
    // Filled in once here, so lookUp can call it without a test.
    if (!environment_.resolve)
        environment_.resolve = [](std::string name) { return DNSTester::resolve(std::move(name)); };
    // canIncludeDetails reads the tunnel and the policy afresh on each call, so a change in either
    // must reach the listeners.
    connect(store_.get(), &TunnelStore::tunnelsChanged, this, &DiagnosticsModel::changed);
    connect(store_.get(), &TunnelStore::policyChanged, this, &DiagnosticsModel::changed);
}

// False for a tunnel that is gone, under any managed policy, and for a tunnel installed by a
// profile.
bool DiagnosticsModel::canIncludeDetails() const {
    const auto tunnel = store_->tunnel(tunnelID_);
    if (!tunnel) return false;
    return !store_->policy().isManaged && !tunnel->isProfileInstalled;
}

void DiagnosticsModel::setIncludeAddresses(bool value) {
    if (value == includeAddresses_) return;
    includeAddresses_ = value;
    // Comes before the signal, so that listeners already read the new report.
    rebuildReport();
    Q_EMIT changed();
}

QCoro::Task<void> DiagnosticsModel::appear() {
    QPointer<DiagnosticsModel> self(this);
    // This copy of the shared pointer keeps the store alive during the refresh, even if the model
    // and its own pointer go.
    auto store = store_;
    auto refreshing = store->refreshDetails(tunnelID_);
    co_await refreshing;
    if (!self) co_return;
    self->rebuildReport();
    Q_EMIT self->changed();
}

void DiagnosticsModel::rebuildReport() {
    const auto tunnel = store_->tunnel(tunnelID_);
    // When the tunnel is gone the last report stays, so it can still be copied or saved.
    if (!tunnel) return;
    report_ = tulvo::appcore::report(*tunnel, *store_->live(tunnelID_), canIncludeDetails(),
                                     includeAddresses_, environment_.report);
}

void DiagnosticsModel::copyReport() {
    const auto clipboard = environment_.clipboard ? environment_.clipboard : sharedClipboard();
    if (clipboard) clipboard->setText(report_);
}

std::string DiagnosticsModel::defaultReportFileName() {
    //: Default file name of a saved diagnostics report. The placeholder is the app’s name.
    return backend::utf8(
        QCoreApplication::translate("Tulvo", "%1 Diagnostics").arg(QString::fromUtf8(TulvoProduct::name)));
}

// Returns whether the file was written. A LocalizedError is kept in saveError_ and announced,
// other exceptions pass to the caller, and a success clears an earlier error.
bool DiagnosticsModel::saveReport(const std::string& path) {
    try {
        TextDocument{report_}.write(path);
    } catch (const backend::LocalizedError& error) {
        //: Shown in the diagnostics window when the report could not be written; the placeholder is
        //: the system's reason.
        saveError_ = backend::utf8(QCoreApplication::translate("Tulvo", "Couldn’t save the report: %1")
                                       .arg(backend::qs(error.errorDescription().value_or(error.what()))));
        announce(*saveError_);
        Q_EMIT changed();
        return false;
    }
    clearSaveError();
    return true;
}

void DiagnosticsModel::clearSaveError() {
    // Returns early so that changed is emitted only when an error was really removed.
    if (!saveError_) return;
    saveError_.reset();
    Q_EMIT changed();
}

void DiagnosticsModel::setDnsName(std::string name) {
    if (name == dnsName_) return;
    dnsName_ = std::move(name);
    // The old result belonged to the old name. A lookup still under way is not stopped; lookUp
    // compares names when it ends.
    dnsResult_.reset();
    Q_EMIT changed();
}

bool DiagnosticsModel::canResolve() const {
    return !resolving_ && !trimmingSpacesAndTabs(dnsName_).empty();
}

void DiagnosticsModel::runDNSTest() {
    if (!canResolve()) return;
    // Set before the lookup starts, so canResolve turns further calls away and only one test runs
    // at a time.
    resolving_ = true;
    Q_EMIT changed();
    lookUp(QPointer<DiagnosticsModel>(this), trimmingSpacesAndTabs(dnsName_));
}

QCoro::Task<void> DiagnosticsModel::lookUp(QPointer<DiagnosticsModel> self, std::string name) {
    // Copied into the coroutine's frame, so the function outlives the model if that goes during
    // the lookup.
    auto resolve = self->environment_.resolve;
    auto looking = resolve(name);
    DNSTester::Result result = co_await looking;
    if (!self) co_return;
    // Cleared even when the result is dropped below; otherwise no further test could start.
    self->resolving_ = false;
    // A result for a name that is no longer in the field is not shown.
    if (trimmingSpacesAndTabs(self->dnsName_) == name) {
        self->dnsResult_ = result;
        self->announce(dnsResultText(result, true), {name});
    }
    Q_EMIT self->changed();
}

// Empty both before a test has finished and after a successful one.
std::optional<std::string> DiagnosticsModel::dnsError() const {
    return dnsResult_ ? dnsResult_->error : std::nullopt;
}

void DiagnosticsModel::announce(const std::string& message, std::vector<std::string> alsoHosts) const {
    // An announcer from the environment gets the names from the store explicitly, while the
    // store's own announce takes just the extra hosts.
    if (environment_.announcer) {
        environment_.announcer->announce(message, store_->announcedNames(std::move(alsoHosts)));
    } else {
        store_->announce(message, std::move(alsoHosts));
    }
}

}  // namespace tulvo::appcore
