#pragma once
// The app's error kinds. Every failure of the backend, the keychain store and the extension
// activator is thrown as one of these; the app core turns it into one sentence for the user.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace tulvo::backend {

// An error that may carry a description for people. Without one, the app falls back to the
// text of the failed operation. `what()` is the description, or a short technical text.
class LocalizedError : public std::exception {
  public:
    // The description for the user; none unless the error has one.
    virtual std::optional<std::string> errorDescription() const { return std::nullopt; }
    // Domain and code in the manner of a platform error; each error type keeps its defaults
    // unless it has a domain of its own.
    virtual std::string domain() const { return "org.tulvo.Tulvo.error"; }
    virtual std::int64_t code() const { return 0; }

    const char* what() const noexcept override;

  private:
    mutable std::string what_;
};

// Marker: the description is written for the user and is shown unchanged instead of a generic
// sentence for the failed operation.
class UserFacingError : public LocalizedError {};

// A failure reported by the system: the VPN service, the secret store or the extension manager.
// Its description is the system's text.
class SystemError : public LocalizedError {
  public:
    SystemError(std::string domain, std::int64_t code, std::string localizedDescription);

    std::optional<std::string> errorDescription() const override { return description_; }
    std::string domain() const override { return domain_; }
    std::int64_t code() const override { return code_; }
    const std::string& localizedDescription() const noexcept { return description_; }

  private:
    std::string domain_;
    std::int64_t code_;
    std::string description_;
};

// What to do when the app cannot use tulvo-netd at all, after what its socket answered (the
// domain and code of the error): join the group that may use it and log in again, or start the
// service; none for any other error.
std::optional<std::string> netdAccessText(const std::string& domain, std::int64_t code);

// The sentence a failure carries for the user: a LocalizedError's own description, else what();
// "Unknown error" for what is not a std::exception.
std::string descriptionOf(const std::exception_ptr& error);

// The task was cancelled (an activation request cancelled, a sleep interrupted).
class CancellationError : public std::exception {
  public:
    const char* what() const noexcept override { return "the operation was cancelled"; }
};

// Failures of the backend and of the tunnel store.
class BackendError : public UserFacingError {
  public:
    enum class Kind {
        message,                      // a finished sentence for the user, carried as it is
        tunnelNotFound,               // no configuration for that tunnel
        notRunning,                   // the tunnel's connection is not running
        timedOut,                     // the provider did not answer in time
        managed,                      // the tunnel or the computer is managed
        configurationUnreadable,      // the secret store could not give the tunnel's text
        handOverFailed,               // the provider could not be given the tunnel's text
        invalidManagedConfiguration,  // a profile-installed tunnel's text is not valid
        noAnswer,                     // the provider answered without a reply it could give
    };

    explicit BackendError(Kind kind) : kind_(kind) {}

    static BackendError message(std::string text);
    static BackendError tunnelNotFound() { return BackendError(Kind::tunnelNotFound); }
    static BackendError notRunning() { return BackendError(Kind::notRunning); }
    static BackendError timedOut() { return BackendError(Kind::timedOut); }
    static BackendError managed() { return BackendError(Kind::managed); }
    static BackendError configurationUnreadable() { return BackendError(Kind::configurationUnreadable); }
    static BackendError handOverFailed() { return BackendError(Kind::handOverFailed); }
    static BackendError invalidManagedConfiguration() {
        return BackendError(Kind::invalidManagedConfiguration);
    }
    static BackendError noAnswer() { return BackendError(Kind::noAnswer); }

    Kind kind() const noexcept { return kind_; }
    // The payload of `message`; empty for the other kinds.
    const std::string& text() const noexcept { return text_; }

    std::optional<std::string> errorDescription() const override;
    std::int64_t code() const override { return static_cast<std::int64_t>(kind_); }

    friend bool operator==(const BackendError& a, const BackendError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_;
    }

  private:
    Kind kind_;
    std::string text_;
};

}  // namespace tulvo::backend
