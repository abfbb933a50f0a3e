/*
 * Builds the lock and socket paths and the one-line JSON messages by which one process hands URLs
 * to the running app. A request is an object with the single list "open"; a reply carries either
 * "ok" or "error". The encoders end each message with a newline, and the decoders report malformed
 * input as a sentence instead of throwing. Command-line arguments are turned into URLs here too.
 */
#include "Tulvo/app/core/InstanceHandover.hpp"

#include <nlohmann/json.hpp>

#include <QDir>

#include "TulvoKit/TulvoIdentifiers.hpp"

namespace tulvo::app::core {

using nlohmann::json;

std::string folderPath(const std::string& runtimeDirectory) {
    return runtimeDirectory + "/" + TulvoIdentifiers::appBundleID;
}

std::string lockPath(const std::string& runtimeDirectory) {
    return folderPath(runtimeDirectory) + "/instance.lock";
}

std::string socketPath(const std::string& runtimeDirectory) {
    return folderPath(runtimeDirectory) + "/instance.sock";
}

std::string encodeRequest(const Request& request) {
    json urls = json::array();
    for (const QUrl& url : request.urls) urls.push_back(url.toString(QUrl::FullyEncoded).toStdString());
    return json{{"open", urls}}.dump() + "\n";
}

std::variant<Request, std::string> decodeRequest(std::string_view line) {
    if (line.size() > maximumRequestBytes) return std::string("The request is too long.");
    // With exceptions turned off, bad JSON comes back as a discarded value.
    json document = json::parse(line.begin(), line.end(), nullptr, false);
    if (document.is_discarded()) return std::string("The request is not valid JSON.");
    if (!document.is_object() || document.size() != 1 || !document.contains("open") ||
        !document["open"].is_array())
        return std::string("The request must be an object with one list, \"open\".");
    const json& items = document["open"];
    if (items.size() > maximumURLs) return std::string("The request names too many files.");
    Request request;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const json& item = items[i];
        QUrl url;
        if (item.is_string()) url = QUrl(QString::fromStdString(item.get<std::string>()), QUrl::StrictMode);
        // A bare name such as a.conf parses as a valid relative URL, so the scheme is tested
        // separately. One bad item refuses the whole request, and its position is counted from 1.
        if (!item.is_string() || !url.isValid() || url.scheme().isEmpty())
            return "Item " + std::to_string(i + 1) + " of the list is not a URL.";
        request.urls.push_back(url);
    }
    return request;
}

std::string encodeReply(const std::string* refusal) {
    if (!refusal) return json{{"ok", true}}.dump() + "\n";
    return json{{"error", *refusal}}.dump() + "\n";
}

// An empty result means success. Unreadable replies and errors with an empty reason both get the
// fixed sentence, so neither can pass for success.
std::string decodeReply(std::string_view line) {
    json document = json::parse(line.begin(), line.end(), nullptr, false);
    if (document.is_object() && document.size() == 1) {
        if (document.contains("ok") && document["ok"] == true) return {};
        if (document.contains("error") && document["error"].is_string()) {
            std::string reason = document["error"].get<std::string>();
            if (!reason.empty()) return reason;
        }
    }
    return "The running app gave an answer that could not be read.";
}

std::vector<QUrl> urlsFromArguments(const QStringList& arguments, const QString& workingDirectory) {
    std::vector<QUrl> urls;
    const QDir base(workingDirectory);
    for (const QString& argument : arguments) {
        if (argument.isEmpty()) continue;
        const qsizetype separator = argument.indexOf(QStringLiteral("://"));
        // The part before the separator must itself parse as a scheme: https does, while a/b does
        // not, so an argument starting that way stays a path.
        const bool looksLikeURL =
            argument.startsWith(QStringLiteral("file:")) ||
            (separator > 0 &&
             QUrl(argument.left(separator) + QStringLiteral(":x")).scheme() == argument.left(separator));
        if (looksLikeURL) {
            urls.push_back(QUrl(argument));
        } else {
            // Relative paths are resolved against the given directory: ../a.conf in /work/x
            // becomes /work/a.conf.
            urls.push_back(QUrl::fromLocalFile(QDir::cleanPath(base.absoluteFilePath(argument))));
        }
    }
    return urls;
}

}  // namespace tulvo::app::core
