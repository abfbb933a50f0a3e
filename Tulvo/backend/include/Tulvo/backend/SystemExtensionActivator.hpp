#pragma once
// The app's one owner of the packet-tunnel system extension: asks which version is installed
// and whether it is enabled, activates it (installing or replacing an older one), follows the
// approval and a restart the system may demand, and tells callers when it is ready.
// On the main thread only.

#include <QCoro/QCoroTask>
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tulvo/backend/Awaitables.hpp"
#include "Tulvo/backend/Errors.hpp"
#include "Tulvo/backend/SystemExtensions.hpp"

namespace tulvo::backend {

class SystemExtensionActivator : public QObject {
    Q_OBJECT

  public:
    class State {
      public:
        enum class Kind { failed, unknown, notInstalled, activating, awaitingApproval, needsRestart, ready };

        State(Kind kind = Kind::unknown) : kind_(kind) {}
        static State failed(std::string message) {
            State state(Kind::failed);
            state.message_ = std::move(message);
            return state;
        }
        Kind kind() const noexcept { return kind_; }
        // The message of `failed`.
        const std::string& message() const noexcept { return message_; }
        friend bool operator==(const State&, const State&) = default;

      private:
        Kind kind_;
        std::string message_;
    };

    // Every failure of ensureReady; shown unchanged.
    class ActivationError : public UserFacingError {
      public:
        explicit ActivationError(std::string message) : message_(std::move(message)) {}
        const std::string& message() const noexcept { return message_; }
        std::optional<std::string> errorDescription() const override { return message_; }

      private:
        std::string message_;
    };

    // The activator's copy of one properties answer.
    struct ExtensionProperties {
        std::string bundleShortVersion;
        std::string bundleVersion;
        bool isEnabled = false;
        bool isAwaitingUserApproval = false;
        bool isUninstalling = false;
    };

    // The versions of the extension the app carries.
    struct Versions {
        std::string shortVersion;
        std::string version;
    };

    struct Environment {
        std::shared_ptr<ExtensionManager> manager;  // default: tulvo-netd at its standard socket
        // Default: the versions this build was made with.
        std::function<std::optional<Versions>()> embeddedVersions;
        // Sleeps on the continuous clock; default: a timer on the main thread.
        std::function<QCoro::Task<void>(std::chrono::milliseconds)> sleep;
        // Shows where an administrator allows the extension; default: logs how to allow it.
        std::function<void()> openSettings;
    };

    SystemExtensionActivator();
    explicit SystemExtensionActivator(Environment environment);
    ~SystemExtensionActivator() override;

    const State& state() const noexcept { return state_; }
    // The text to show for the current state, if any.
    std::optional<std::string> notice() const;

    // Submits an activation request unless the extension is ready or one is pending.
    void activate();
    // Returns once the extension is ready. With `wait`, waits without a limit for the pending
    // activation; without, gives up after about 10 seconds, and at once while the user or a
    // restart must act. Throws ActivationError or CancellationError.
    QCoro::Task<void> ensureReady(bool wait);
    // Asks for the installed extension's properties now, and follows the app's activation.
    void startMonitoring();
    void openExtensionSettings();

    // Awaited before an outdated extension is replaced.
    std::function<QCoro::Task<void>()> willReplace;
    // Called when that replacement finished without a restart.
    std::function<void()> didReplace;

    bool isReplacing() const noexcept { return replacing_; }
    bool hasPendingActivation() const noexcept { return pendingActivation_ != nullptr; }

    // The app became the active application.
    void applicationDidBecomeActive();

    // Compares two versions, each a short version and a build number of dot-separated decimal
    // numbers (missing trailing components count as 0); none when either cannot be read.
    static std::optional<int> compareVersions(const std::string& shortA, const std::string& versionA,
                                              const std::string& shortB, const std::string& versionB);
    // The user-facing text for an activation that failed with this code.
    static std::string failureMessage(std::int64_t code);
    static std::string approvalNotice();

  Q_SIGNALS:
    void stateChanged();

  private Q_SLOTS:
    void onApplicationStateChanged(Qt::ApplicationState state);

  private:
    class Delegate;
    friend class Delegate;

    void requestProperties();
    void applyProperties(const std::vector<ExtensionProperties>& records);
    void setState(State state);
    // Fails with `notice`, or else the sentence for the code.
    void activationFailed(std::int64_t code, const std::string& message,
                          const std::optional<std::string>& notice = std::nullopt);
    void settleWaiters(std::exception_ptr error);
    void startReplacement();

    ReplacementAction actionForReplacingExtension(const Properties& existing, const Properties& replacement);
    void requestNeedsUserApproval(const RequestPtr& request);
    void didFinishWithResult(const RequestPtr& request, RequestResult result);
    void didFailWithError(const RequestPtr& request, const SystemError& error);
    void foundProperties(const RequestPtr& request, const std::vector<Properties>& properties);

    Environment environment_;
    std::shared_ptr<Delegate> delegate_;

    State state_;
    RequestPtr pendingActivation_;
    std::vector<std::shared_ptr<Settlement>> waiters_;
    bool monitoring_ = false;
    bool replacing_ = false;
    bool activationWanted_ = false;
};

}  // namespace tulvo::backend
