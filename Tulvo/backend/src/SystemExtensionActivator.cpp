/*
 * Tracks the state of the network extension and installs or updates it through an extension
 * manager. A properties request reports what is installed; applyProperties() turns the answer into
 * a state and queues a replacement when that copy is older than the app's. activate() keeps one
 * activation request at a time in pendingActivation_, and the manager's answers return through
 * Delegate to change the state, emit stateChanged and release coroutines suspended in
 * ensureReady(). While the state is unknown, activate() only records the wish, and the properties
 * answer or its failure triggers the submission.
 */
#include "Tulvo/backend/SystemExtensionActivator.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <coroutine>

#include "Tulvo/backend/NetworkExtensionBackend.hpp"
#include "Tulvo/backend/Utf8.hpp"
#include "TulvoKit/PlatformTexts.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "platform/log/Logger.hpp"

#ifndef TULVO_APP_VERSION
// With this fallback the embedded version is 0, so an installed "1.0" compares as newer and is
// kept.
#define TULVO_APP_VERSION "0"
#endif
#ifndef TULVO_APP_BUILD
#define TULVO_APP_BUILD "0"
#endif

namespace tulvo::backend {

std::shared_ptr<ExtensionManager> makeDefaultExtensionManager();  // netd/NetdServices.cpp

namespace {

using Kind = SystemExtensionActivator::State::Kind;
using namespace std::chrono_literals;

const platform::Logger& log() {
    static const platform::Logger logger(TulvoIdentifiers::appBundleID, "extension");
    return logger;
}

QString productName() {
    return QString::fromUtf8(TulvoProduct::name);
}

// Shared by notice(), setState() and ensureReady(), so all three report a pending restart in the
// same words.
std::string restartText() {
    return onThisPlatform(utf8(QCoreApplication::translate(
        "Tulvo", "Restart this Mac to finish installing the network extension.")));
}

// Dot-separated decimal numbers; none when any component is not one.
std::optional<std::vector<unsigned long long>> versionComponents(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::vector<unsigned long long> components;
    std::size_t start = 0;
    while (true) {
        // The last component has no dot after it; min() turns npos into the end of the text.
        const std::size_t end = std::min(text.find('.', start), text.size());
        // An empty component, as in "1..2" or "1.", makes the whole version invalid. At most 18
        // digits are accepted, so the value stays below 10^18 and cannot overflow 64 bits.
        if (end == start || end - start > 18) return std::nullopt;
        unsigned long long value = 0;
        for (std::size_t i = start; i < end; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned long long>(text[i] - '0');
        }
        components.push_back(value);
        if (end == text.size()) break;
        start = end + 1;
    }
    return components;
}

// Pads the shorter list with zeros, so 1.2 equals 1.2.0, then compares number by number: 1.10 is
// newer than 1.9. Both lists are taken by value because they are resized.
int compareComponents(std::vector<unsigned long long> a, std::vector<unsigned long long> b) {
    const std::size_t n = std::max(a.size(), b.size());
    a.resize(n, 0);
    b.resize(n, 0);
    return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

// Forwards the manager's calls while the activator lives.
class SystemExtensionActivator::Delegate final : public RequestDelegate {
  public:
    explicit Delegate(SystemExtensionActivator* owner) : owner_(owner) {}
    // After this call replacements are refused and the other callbacks are dropped. The manager
    // may still hold the delegate through its shared pointer when the activator is gone.
    void detach() { owner_ = nullptr; }

    ReplacementAction actionForReplacingExtension(const RequestPtr&, const Properties& existing,
                                                  const Properties& replacement) override {
        return owner_ ? owner_->actionForReplacingExtension(existing, replacement)
                      : ReplacementAction::cancel;
    }
    void requestNeedsUserApproval(const RequestPtr& request) override {
        if (owner_) owner_->requestNeedsUserApproval(request);
    }
    void didFinishWithResult(const RequestPtr& request, RequestResult result) override {
        if (owner_) owner_->didFinishWithResult(request, result);
    }
    void didFailWithError(const RequestPtr& request, const SystemError& error) override {
        if (owner_) owner_->didFailWithError(request, error);
    }
    void foundProperties(const RequestPtr& request, const std::vector<Properties>& properties) override {
        if (owner_) owner_->foundProperties(request, properties);
    }

  private:
    SystemExtensionActivator* owner_;
};

SystemExtensionActivator::SystemExtensionActivator() : SystemExtensionActivator(Environment{}) {}

// Fills in only the environment members the caller left empty, so they can be called later without
// a null check.
SystemExtensionActivator::SystemExtensionActivator(Environment environment)
    : environment_(std::move(environment)), delegate_(std::make_shared<Delegate>(this)) {
    if (!environment_.manager) environment_.manager = makeDefaultExtensionManager();
    if (!environment_.embeddedVersions) {
        environment_.embeddedVersions = [] {
            return std::optional<Versions>(Versions{TULVO_APP_VERSION, TULVO_APP_BUILD});
        };
    }
    if (!environment_.sleep) environment_.sleep = timerSleep;
    if (!environment_.openSettings) {
        environment_.openSettings = [] {
            log().notice("an administrator allows the network extension with \"tulvo-netd approve\"");
        };
    }
}

SystemExtensionActivator::~SystemExtensionActivator() {
    delegate_->detach();
}

std::string SystemExtensionActivator::approvalNotice() {
    //: Notice in the main window and the menu bar menu while the network extension waits for the user’s
    //: approval. The placeholder is the app’s name. Use Apple’s names for the System Settings panes.
    return utf8(QCoreApplication::translate(
                    "Tulvo", "Allow %1 in System Settings › General › Login Items & Extensions")
                    .arg(productName()));
}

// Codes without a case of their own get the general text, including the -1 that didFailWithError()
// uses for errors of another domain.
std::string SystemExtensionActivator::failureMessage(std::int64_t code) {
    if (code == ErrorCode::unsupportedParentBundleLocation) {
        //: Notice in the main window and the menu bar menu when the app is opened from outside the
        //: Applications folder. The placeholder is the app’s name.
        return onThisPlatform(utf8(
            QCoreApplication::translate("Tulvo", "Move %1 to the Applications folder, then open it again.")
                .arg(productName())));
    }
    if (code == ErrorCode::forbiddenBySystemPolicy || code == ErrorCode::authorizationRequired) {
        //: Notice in the main window and the menu bar menu when macOS requires an administrator to approve
        //: the network extension. The placeholder is the app’s name.
        return onThisPlatform(
            utf8(QCoreApplication::translate(
                     "Tulvo", "An administrator has to allow the %1 network extension on this Mac.")
                     .arg(productName())));
    }
    return utf8(QCoreApplication::translate("Tulvo", "Couldn’t install the network extension."));
}

// A failure returns the text stored with the state, which may be more specific than
// failureMessage(); the other texts are translated at each call.
std::optional<std::string> SystemExtensionActivator::notice() const {
    switch (state_.kind()) {
        case Kind::awaitingApproval:
            return approvalNotice();
        case Kind::needsRestart:
            return restartText();
        case Kind::failed:
            return state_.message();
        default:
            return std::nullopt;
    }
}

// The short version decides first and the bundle version breaks a tie: 1.2 (7) against 1.2.0 (10)
// gives -1. If any of the four strings is malformed there is no order at all, and callers must not
// take that for equality.
std::optional<int> SystemExtensionActivator::compareVersions(const std::string& shortA,
                                                             const std::string& versionA,
                                                             const std::string& shortB,
                                                             const std::string& versionB) {
    const auto a1 = versionComponents(shortA), a2 = versionComponents(versionA);
    const auto b1 = versionComponents(shortB), b2 = versionComponents(versionB);
    if (!a1 || !a2 || !b1 || !b2) return std::nullopt;
    if (int c = compareComponents(*a1, *b1); c != 0) return c;
    return compareComponents(*a2, *b2);
}

void SystemExtensionActivator::setState(State state) {
    // Compared before the move, since afterwards the old state is gone.
    const bool changed = !(state == state_);
    state_ = std::move(state);
    if (changed) Q_EMIT stateChanged();
    // Runs even if the state did not change, so a repeated outcome still releases the waiters.
    // Approval, activation and a missing extension are not outcomes: waiters stay suspended
    // through them.
    switch (state_.kind()) {
        case Kind::ready:
            settleWaiters(nullptr);
            break;
        case Kind::needsRestart:
            settleWaiters(std::make_exception_ptr(ActivationError(restartText())));
            break;
        case Kind::failed:
            settleWaiters(std::make_exception_ptr(ActivationError(state_.message())));
            break;
        default:
            break;
    }
}

// A null error means success.
void SystemExtensionActivator::settleWaiters(std::exception_ptr error) {
    // Empties the member first, so each waiter is settled once and a coroutine that starts waiting
    // later goes into a fresh list.
    auto waiters = std::exchange(waiters_, {});
    for (auto& waiter : waiters) {
        // Resumed from the event loop, not from inside the system's call.
        QMetaObject::invokeMethod(
            this, [waiter, error] { waiter->settle(error); }, Qt::QueuedConnection);
    }
}

// Does nothing when the extension is ready or a request is already under way, so repeated calls
// are harmless. From a failed or restart state it submits a new request.
void SystemExtensionActivator::activate() {
    if (state_.kind() == Kind::ready) return;
    if (pendingActivation_) return;
    if (state_.kind() == Kind::unknown) {
        activationWanted_ = true;  // submitted once the properties are known
        return;
    }
    activationWanted_ = false;
    // Awaiting approval is kept as it is, so the notice to the user does not vanish while the
    // request is submitted again.
    if (state_.kind() != Kind::awaitingApproval) setState(Kind::activating);
    auto request = std::make_shared<Request>();
    request->kind = Request::Kind::activation;
    request->extensionIdentifier = TulvoIdentifiers::extensionBundleID;
    if (auto versions = environment_.embeddedVersions()) {
        request->bundleShortVersion = versions->shortVersion;
        request->bundleVersion = versions->version;
    }
    // Stored before submitting: didFinishWithResult() and didFailWithError() recognise an
    // activation by this pointer, even if the manager answers from inside submitRequest().
    pendingActivation_ = request;
    environment_.manager->submitRequest(request, delegate_);
}

// With wait, suspends until an outcome is reached, however long the user takes to approve. Without
// it, polls the state and throws as soon as the user has to act, or after 50 sleeps of 200 ms,
// about 10 seconds.
QCoro::Task<void> SystemExtensionActivator::ensureReady(bool wait) {
    if (state_.kind() == Kind::ready) co_return;
    activate();
    if (wait) {
        // Checked again because activate() may already have led to a ready state, and then no
        // later change would resume this coroutine.
        if (state_.kind() == Kind::ready) co_return;
        auto waiter = std::make_shared<Settlement>();
        waiters_.push_back(waiter);
        co_await *waiter;
        co_return;
    }
    // The activator can be destroyed during a sleep. The weak pointer detects that, and the local
    // copy of sleep keeps the loop from reading members of a dead object.
    QPointer<SystemExtensionActivator> self(this);
    auto sleep = environment_.sleep;
    for (int wakeUps = 0;;) {
        if (!self) throw CancellationError();
        // A copy, so the kind and the message come from the same state.
        const State current = self->state_;
        switch (current.kind()) {
            case Kind::ready:
                co_return;
            case Kind::awaitingApproval:
                throw ActivationError(approvalNotice());
            case Kind::needsRestart:
                throw ActivationError(restartText());
            case Kind::failed:
                throw ActivationError(current.message());
            case Kind::unknown:
            case Kind::notInstalled:
            case Kind::activating:
                break;
        }
        co_await sleep(200ms);
        if (++wakeUps == 50) {
            throw ActivationError(utf8(QCoreApplication::translate(
                "Tulvo", "The network extension is still being installed. Try again in a moment.")));
        }
    }
}

// May be called repeatedly: each call asks for the properties again, but the signal is connected
// only once.
void SystemExtensionActivator::startMonitoring() {
    requestProperties();
    if (monitoring_) return;
    monitoring_ = true;
    // With a GUI application, its activation; a headless one has none to follow.
    QCoreApplication* app = QCoreApplication::instance();
    // QCoreApplication does not declare this signal, so it is looked up and connected by name at
    // run time.
    if (app && app->metaObject()->indexOfSignal("applicationStateChanged(Qt::ApplicationState)") >= 0) {
        connect(app, SIGNAL(applicationStateChanged(Qt::ApplicationState)), this,
                SLOT(onApplicationStateChanged(Qt::ApplicationState)));
    }
}

// Covers an approval found through the properties, for which no request of this activator is
// pending. A pending one reports its own result and needs no second submission.
void SystemExtensionActivator::applicationDidBecomeActive() {
    if (state_.kind() == Kind::awaitingApproval && !pendingActivation_) activate();
}

void SystemExtensionActivator::onApplicationStateChanged(Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) applicationDidBecomeActive();
}

void SystemExtensionActivator::openExtensionSettings() {
    environment_.openSettings();
}

// The request is not stored in pendingActivation_, which is how its failure is told apart from
// that of an activation.
void SystemExtensionActivator::requestProperties() {
    auto request = std::make_shared<Request>();
    request->kind = Request::Kind::properties;
    request->extensionIdentifier = TulvoIdentifiers::extensionBundleID;
    environment_.manager->submitRequest(request, delegate_);
}

void SystemExtensionActivator::foundProperties(const RequestPtr&, const std::vector<Properties>& properties) {
    std::vector<ExtensionProperties> records;
    for (const auto& p : properties) {
        records.push_back(
            {p.bundleShortVersion, p.bundleVersion, p.isEnabled, p.isAwaitingUserApproval, p.isUninstalling});
    }
    // While an activation is pending its own callbacks decide the state; a list gathered meanwhile
    // could set it back.
    if (!pendingActivation_) applyProperties(records);
}

// Copies being uninstalled count as absent. Among the rest the first enabled one decides, or the
// first of all if none is enabled.
void SystemExtensionActivator::applyProperties(const std::vector<ExtensionProperties>& all) {
    std::vector<ExtensionProperties> records;
    for (const auto& record : all) {
        if (!record.isUninstalling) records.push_back(record);
    }
    if (records.empty()) {
        setState(Kind::notInstalled);
    } else {
        const ExtensionProperties* chosen = &records.front();
        for (const auto& record : records) {
            if (record.isEnabled) {
                chosen = &record;
                break;
            }
        }
        if (chosen->isAwaitingUserApproval) {
            setState(Kind::awaitingApproval);
        } else if (!chosen->isEnabled) {
            setState(Kind::notInstalled);
        } else {
            // Only an installed extension known to be older than the app's own copy is replaced:
            // one that is newer, or whose versions cannot be compared, is never downgraded.
            const auto embedded = environment_.embeddedVersions();
            const auto order = embedded ? compareVersions(chosen->bundleShortVersion, chosen->bundleVersion,
                                                          embedded->shortVersion, embedded->version)
                                        : std::nullopt;
            // Installed 1.2 (4) with 1.2 (5) embedded gives -1 and is replaced; an equal version
            // gives 0 and is ready.
            if (!order || *order >= 0) {
                setState(Kind::ready);
            } else {
                // Set before the replacement is queued, because activate() returns at once in the
                // ready state and only records the wish in the unknown one.
                setState(Kind::notInstalled);
                // The flag stays set until the activation ends, so further property answers do not
                // queue a second replacement.
                if (!replacing_) {
                    replacing_ = true;
                    startReplacement();
                }
            }
        }
    }
    // During a replacement, startReplacement() calls activate() itself, after willReplace has
    // finished. Activating here would overtake that step.
    if (activationWanted_ && !replacing_) activate();
}

void SystemExtensionActivator::startReplacement() {
    QPointer<SystemExtensionActivator> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            // The pointer is passed as a parameter because a coroutine keeps its parameters in its
            // own frame, whereas captures would die with the temporary lambda.
            [](QPointer<SystemExtensionActivator> activator) -> QCoro::Task<void> {
                if (activator && activator->willReplace) {
                    // A local copy keeps the callable alive if the activator is destroyed while it
                    // is awaited. Its exceptions are swallowed, so a failed preparation does not
                    // stop the replacement.
                    auto replacing = activator->willReplace;
                    try {
                        co_await replacing();
                    } catch (...) {
                    }
                }
                if (activator) activator->activate();
            }(self);
        },
        Qt::QueuedConnection);
}

ReplacementAction SystemExtensionActivator::actionForReplacingExtension(const Properties& existing,
                                                                        const Properties& replacement) {
    // Replace an older extension (or one of the same version); never one that is newer or whose
    // versions cannot be compared with the app's own copy.
    const auto order = compareVersions(existing.bundleShortVersion, existing.bundleVersion,
                                       replacement.bundleShortVersion, replacement.bundleVersion);
    // An existing 1.10 against a replacement 1.9 gives 1 and is refused.
    if (!environment_.embeddedVersions() || !order || *order > 0) {
        log().error(
            "not replacing the installed network extension %{public}s (%{public}s) with %{public}s "
            "(%{public}s)",
            existing.bundleShortVersion, existing.bundleVersion, replacement.bundleShortVersion,
            replacement.bundleVersion);
        return ReplacementAction::cancel;
    }
    return ReplacementAction::replace;
}

// The request stays pending, since its final result comes after the user's decision. Until then
// activate() submits nothing more.
void SystemExtensionActivator::requestNeedsUserApproval(const RequestPtr&) {
    setState(Kind::awaitingApproval);
}

void SystemExtensionActivator::didFinishWithResult(const RequestPtr& request, RequestResult result) {
    // Results of other requests, such as a properties request, must not end the activation.
    if (!pendingActivation_ || request != pendingActivation_) return;
    // Cleared before the state changes, so a stateChanged listener that calls activate() is not
    // turned away by a finished request.
    pendingActivation_.reset();
    const bool restart = result == RequestResult::willCompleteAfterReboot;
    setState(restart ? Kind::needsRestart : Kind::ready);
    if (replacing_) {
        replacing_ = false;
        // Called after the ready state is set, and skipped when a restart is needed, since the new
        // copy is not running yet.
        if (!restart && didReplace) didReplace();
    }
}

void SystemExtensionActivator::didFailWithError(const RequestPtr& request, const SystemError& error) {
    // Codes have meaning only within their domain; -1 keeps a foreign code from matching one of
    // the extension's own.
    const std::int64_t code = error.domain() == errorDomain ? error.code() : -1;
    const std::string message = error.localizedDescription();
    if (pendingActivation_ && request == pendingActivation_) {
        // tulvo-netd out of reach: the user can do something about that, not about the extension.
        activationFailed(code, message, netdAccessText(error.domain(), error.code()));
    } else if (state_.kind() == Kind::unknown) {
        // A failed properties request counts as nothing installed, which leaves the unknown state
        // and lets a recorded activation go ahead. Once the state is known, such a failure changes
        // nothing.
        applyProperties({});
    }
}

void SystemExtensionActivator::activationFailed(std::int64_t code, const std::string& message,
                                                const std::optional<std::string>& notice) {
    pendingActivation_.reset();
    replacing_ = false;
    log().error("activation failed: code %ld, %{public}s", static_cast<long>(code), message);
    // A cancelled request is no failure to show. setState() does not settle waiters for
    // notInstalled, so this branch releases them itself with a CancellationError.
    if (code == ErrorCode::requestCanceled) {
        const bool changed = !(state_ == State(Kind::notInstalled));
        state_ = Kind::notInstalled;
        if (changed) Q_EMIT stateChanged();
        settleWaiters(std::make_exception_ptr(CancellationError()));
        return;
    }
    // The specific notice, if there is one, takes precedence over the text for the code.
    setState(State::failed(notice.value_or(failureMessage(code))));
}

}  // namespace tulvo::backend
