/*
 * Turns failures into texts a user can read. LocalizedError::what() draws on errorDescription(),
 * SystemError fills in a generic sentence where it is given none, and BackendError picks a text by
 * its kind. descriptionOf() leads from an exception of unknown type to one of these texts, while
 * netdAccessText() covers two error codes of the tulvo-netd service.
 */
#include "Tulvo/backend/Errors.hpp"

#include <utility>

#include "Tulvo/backend/Utf8.hpp"
#include "TulvoKit/PlatformTexts.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "platform/netext/Types.hpp"

namespace tulvo::backend {

// The text is built on demand and kept in what_, so the returned pointer stays good while the
// object lives and what_ is unchanged. Building it may allocate and throw, which would end the
// program in a noexcept method; the catch answers with a literal instead.
const char* LocalizedError::what() const noexcept {
    try {
        if (what_.empty()) {
            auto description = errorDescription();
            what_ = description ? *description : domain() + " error " + std::to_string(code());
        }
        return what_.c_str();
    } catch (...) {
        return "error";
    }
}

SystemError::SystemError(std::string domain, std::int64_t code, std::string localizedDescription)
    : domain_(std::move(domain)), code_(code), description_(std::move(localizedDescription)) {
    // Reads the members, because the constructor's own domain argument has already been moved
    // from. Domain “demo” and code 5 give “The operation couldn’t be completed. (demo error 5.)”.
    if (description_.empty()) {
        description_ =
            "The operation couldn’t be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
    }
}

// The exception is thrown again to let the handlers sort it by type, so error must not be null. A
// LocalizedError whose description is missing or empty still gives its what(); something that is
// no std::exception gives the fixed text at the end.
std::string descriptionOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const LocalizedError& e) {
        if (auto text = e.errorDescription(); text && !text->empty()) return *text;
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "Unknown error";
}

// An empty result means there is no special text: the domain is another one, or the code is
// neither of the two below.
std::optional<std::string> netdAccessText(const std::string& domain, std::int64_t code) {
    if (domain != netext::netdErrorDomain) return std::nullopt;
    switch (static_cast<netext::NetdErrorCode>(code)) {
        case netext::NetdErrorCode::notPermitted:
            //: When tulvo-netd's socket refuses the user. The placeholder is the app’s name; the
            //: group, the command and the service's name are not translated.
            return utf8(QCoreApplication::translate(
                            "Tulvo",
                            "%1 may not use tulvo-netd yet: your user is not in the group netdev in this "
                            "session. Join it with “sudo usermod -aG netdev $USER”, then log out and log in "
                            "again.")
                            .arg(QString::fromUtf8(TulvoProduct::name)));
        case netext::NetdErrorCode::notRunning:
            //: When nothing listens on tulvo-netd's socket. The command and the service's name are not
            //: translated.
            return utf8(QCoreApplication::translate(
                "Tulvo", "tulvo-netd is not running. Start it with “sudo systemctl start tulvo-netd”."));
        default:
            return std::nullopt;
    }
}

BackendError BackendError::message(std::string text) {
    BackendError error(Kind::message);
    error.text_ = std::move(text);
    return error;
}

// The literal is the key of the translation, so it is looked up unchanged; where the wording
// depends on the platform, onThisPlatform() gets the translated text afterwards.
std::optional<std::string> BackendError::errorDescription() const {
    switch (kind_) {
        case Kind::message:
            return text_;
        case Kind::tunnelNotFound:
            return utf8(QCoreApplication::translate("Tulvo", "That tunnel was removed."));
        case Kind::notRunning:
            return utf8(QCoreApplication::translate("Tulvo", "Connect the tunnel first."));
        case Kind::timedOut:
            return utf8(QCoreApplication::translate(
                "Tulvo", "The tunnel is not responding. Disconnect it and connect again."));
        case Kind::managed:
            return onThisPlatform(utf8(QCoreApplication::translate(
                "Tulvo", "This Mac’s tunnels are managed by your organization.")));
        case Kind::configurationUnreadable:
            return onThisPlatform(utf8(QCoreApplication::translate(
                "Tulvo",
                "Couldn’t read this tunnel from your Keychain. Unlock the Keychain and try again.")));
        case Kind::handOverFailed:
            return utf8(QCoreApplication::translate("Tulvo",
                                                    "Couldn’t turn on automatic connection for this tunnel. "
                                                    "Connect it once, then save it again."));
        case Kind::invalidManagedConfiguration:
            return utf8(QCoreApplication::translate(
                "Tulvo", "This tunnel’s configuration is invalid. Contact your administrator."));
        case Kind::noAnswer:
            return utf8(QCoreApplication::translate("Tulvo", "The tunnel couldn’t answer. Try again."));
    }
    return std::nullopt;
}

}  // namespace tulvo::backend
