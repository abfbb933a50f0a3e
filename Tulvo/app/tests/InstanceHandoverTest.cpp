// What a second start of the app hands the running one: requests made from command-line
// arguments, read back as they were sent, and every malformed request refused with a reason that
// does not repeat it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Tulvo/app/core/InstanceHandover.hpp"

namespace tulvo::app::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Order is kept and the empty argument is dropped, so seven arguments give six URLs. Relative
// names are resolved against the given folder and tidied: "../shared/lab v2.conf" from
// /home/me/Downloads becomes /home/me/shared/lab v2.conf.
TEST(InstanceHandoverTest, ArgumentsBecomeFileURLsOrStayURLs) {
    const QStringList arguments = {
        "office.conf",        "../shared/lab v2.conf",      "/etc/tulvo/a.conf", "",
        "file:///tmp/b.conf", "https://example.com/c.conf", "notes:2024.conf"};
    EXPECT_THAT(urlsFromArguments(arguments, "/home/me/Downloads"),
                ElementsAre(QUrl::fromLocalFile("/home/me/Downloads/office.conf"),
                            QUrl::fromLocalFile("/home/me/shared/lab v2.conf"),
                            QUrl::fromLocalFile("/etc/tulvo/a.conf"), QUrl("file:///tmp/b.conf"),
                            QUrl("https://example.com/c.conf"),
                            // A colon alone does not make a URL: a file of that name.
                            QUrl::fromLocalFile("/home/me/Downloads/notes:2024.conf")));
}

TEST(InstanceHandoverTest, ARequestReadsBackAsItWasSent) {
    // The first name holds a non-ASCII letter, a space and a "#". Unescaped, the "#" would start a
    // fragment and cut the path short on the way back.
    const Request request{
        {QUrl::fromLocalFile("/home/me/Büro Tunnel #1.conf"), QUrl("https://example.com/x.conf")}};
    const std::string line = encodeRequest(request);
    ASSERT_EQ(line.back(), '\n');
    // The line break ends a request, so none may occur inside it; otherwise a reader that splits
    // at line breaks would see two requests.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // The decoder takes the line without its terminator, so the last character is cut off first.
    const auto decoded = decodeRequest(std::string_view(line).substr(0, line.size() - 1));
    // The streamed text is evaluated only when the assertion fails, which is when the variant
    // holds the string.
    ASSERT_TRUE(std::holds_alternative<Request>(decoded)) << std::get<std::string>(decoded);
    EXPECT_EQ(std::get<Request>(decoded), request);

    // No files: the running app shows its dashboard.
    const std::string empty = encodeRequest({});
    EXPECT_EQ(std::get<Request>(decodeRequest(empty.substr(0, empty.size() - 1))), Request{});
}

TEST(InstanceHandoverTest, MalformedRequestsAreRefusedWithAReasonThatDoesNotQuoteThem) {
    // The marker "secret-token" stands in different places of the bad input, so a reason that
    // quoted its input would be caught by the search for "secret" below.
    const struct {
        std::string line;
        const char* reason;
    } cases[] = {
        {"secret-token", "The request is not valid JSON."},
        {"", "The request is not valid JSON."},
        {"{\"open\": [\"file:///a.conf\"]", "The request is not valid JSON."},
        {"[\"secret-token\"]", "The request must be an object with one list, \"open\"."},
        {"{\"open\": \"secret-token\"}", "The request must be an object with one list, \"open\"."},
        {"{\"open\": [], \"also\": \"secret-token\"}",
         "The request must be an object with one list, \"open\"."},
        {"{\"open\": [\"file:///a.conf\", 7]}", "Item 2 of the list is not a URL."},
        {"{\"open\": [\"secret-token\"]}", "Item 1 of the list is not a URL."},
        {"{\"open\": [\"http://exa mple.com/secret-token\"]}", "Item 1 of the list is not a URL."},
        {"{\"open\": [\"" + std::string(maximumRequestBytes, 'a') + "\"]}", "The request is too long."},
    };
    // The cut to 80 characters keeps failure output readable, as the last case is longer than
    // maximumRequestBytes.
    for (const auto& k : cases) {
        const auto decoded = decodeRequest(k.line);
        ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << k.line.substr(0, 80);
        EXPECT_EQ(std::get<std::string>(decoded), k.reason) << k.line.substr(0, 80);
        EXPECT_THAT(std::get<std::string>(decoded), Not(HasSubstr("secret")));
    }

    std::string many = "{\"open\": [";
    // The loop runs to maximumURLs inclusive, which makes one entry more than the limit. The comma
    // goes before each entry but the first.
    for (std::size_t i = 0; i <= maximumURLs; ++i) many += std::string(i ? "," : "") + "\"file:///a.conf\"";
    many += "]}";
    EXPECT_EQ(std::get<std::string>(decodeRequest(many)), "The request names too many files.");
}

TEST(InstanceHandoverTest, RepliesSayAcceptedOrWhy) {
    const std::string refusal = "Item 1 of the list is not a URL.";
    // A null pointer encodes acceptance and a pointer to text encodes a refusal. Decoding turns
    // acceptance into the empty string.
    const std::string ok = encodeReply(nullptr);
    EXPECT_EQ(decodeReply(ok.substr(0, ok.size() - 1)), "");
    const std::string refused = encodeReply(&refusal);
    EXPECT_EQ(decodeReply(refused.substr(0, refused.size() - 1)), refusal);
    // These are near misses: "ok" must be true itself, not false or 1, and an empty error is
    // rejected because it would otherwise read as acceptance.
    for (const char* garbage : {"", "ok", "{\"ok\": false}", "{\"ok\": 1}", "{\"error\": \"\"}", "[true]"})
        EXPECT_EQ(decodeReply(garbage), "The running app gave an answer that could not be read.") << garbage;
}

TEST(InstanceHandoverTest, TheSocketLivesInTheAppsOwnRuntimeFolder) {
    EXPECT_EQ(folderPath("/run/user/1000"), "/run/user/1000/org.tulvo.Tulvo");
    EXPECT_EQ(socketPath("/run/user/1000"), "/run/user/1000/org.tulvo.Tulvo/instance.sock");
    EXPECT_EQ(lockPath("/run/user/1000"), "/run/user/1000/org.tulvo.Tulvo/instance.lock");
}

}  // namespace
}  // namespace tulvo::app::core
