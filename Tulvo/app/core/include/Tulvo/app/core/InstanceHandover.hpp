#pragma once
// One app per user: a second start of the app hands what it was asked to open to the app that
// already runs, and ends. The running app listens on a socket in the user's runtime folder; the
// second start sends one request line and waits for one reply line:
//
//   request  {"open": ["file:///home/me/office.conf", ...]}     an empty list: show the dashboard
//   reply    {"ok": true}  or  {"error": "<why the request was refused>"}
//
// Anything else (not JSON, another shape, too long, too many items, an item that is not a URL)
// is refused with a reply that says why, and changes nothing.
//
// QtCore only; SingleInstance (Tulvo/app/SingleInstance.hpp) carries it over the socket.

#include <QString>
#include <QStringList>
#include <QUrl>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tulvo::app::core {

// The longest request line taken, without its line break, and the most URLs in one request.
inline constexpr std::size_t maximumRequestBytes = 256 * 1024;
inline constexpr std::size_t maximumURLs = 1000;

// The app's folder in the runtime folder, and the lock and socket inside it.
std::string folderPath(const std::string& runtimeDirectory);
std::string lockPath(const std::string& runtimeDirectory);
std::string socketPath(const std::string& runtimeDirectory);

struct Request {
    std::vector<QUrl> urls;  // none: show the dashboard
    friend bool operator==(const Request&, const Request&) = default;
};

// The request as one line, with its line break.
std::string encodeRequest(const Request& request);
// The request of one line (without its line break), or the reason it is refused. The reason
// never quotes the line.
std::variant<Request, std::string> decodeRequest(std::string_view line);

// The reply as one line, with its line break: accepted, or refused with the reason.
std::string encodeReply(const std::string* refusal);
// Accepted (empty), or the refusal's reason; a line that is no reply counts as refused.
std::string decodeReply(std::string_view line);

// The URLs of the app's command-line arguments: an argument with a scheme followed by "//", or
// starting with "file:", is a URL; any other is a file's path, relative to `workingDirectory`.
// Empty arguments are left out.
std::vector<QUrl> urlsFromArguments(const QStringList& arguments, const QString& workingDirectory);

}  // namespace tulvo::app::core
