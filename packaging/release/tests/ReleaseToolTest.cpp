// The release tool: the key it makes, the feed it writes (which the updater reads and trusts with
// the key's public half), and what it refuses to sign.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Tulvo/appcore/updater/testing/UpdateTestSupport.hpp"

namespace tulvo::appcore::updater::testing {
namespace {

using ::testing::HasSubstr;

// Each test starts with a fresh key and a valid archive in its own temporary folder. The tests
// call the tool through the same fixture, so a test can spoil one input and leave the others good.
class ReleaseToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        publicKey = ReleaseTool::makeKey(keyFile);
        // SignedUpdate needs a key to be built, but only its archive bytes are kept. Nothing
        // signed with this key reaches the tests, so a signature that verifies against publicKey
        // must come from the tool.
        const SigningKey unused;
        archive = SignedUpdate(unused).archive;
        writeFile(archivePath, std::string(archive.begin(), archive.end()));
    }

    TemporaryFolder folder;
    // Both paths are built from `folder`, so it has to stay declared above them: members are
    // initialised in declaration order.
    std::string keyFile = folder / "signing.key";
    std::string archivePath = folder / "Tulvo-1.2.0.tar";
    std::string publicKey;
    std::vector<std::uint8_t> archive;
};

TEST_F(ReleaseToolTest, MakesAPrivateKeyAndTellsItsPublicHalf) {
    EXPECT_EQ(permissions(keyFile), 0600u);
    ASSERT_TRUE(parsePublicKey(publicKey));
    const auto again = ReleaseTool::run({"public-key", keyFile});
    EXPECT_EQ(again.exitCode, 0) << again.errors;
    // The command ends its line with a newline, while the string from makeKey() has none.
    EXPECT_EQ(again.output, publicKey + "\n");
    // An existing key is never overwritten.
    const std::string before = readFile(keyFile);
    const auto made = ReleaseTool::run({"key", keyFile});
    EXPECT_EQ(made.exitCode, 1);
    EXPECT_THAT(made.errors, HasSubstr("File exists"));
    EXPECT_EQ(readFile(keyFile), before);
}

TEST_F(ReleaseToolTest, WritesAFeedWhoseManifestTheKeySigned) {
    const std::string feed =
        ReleaseTool::feed(keyFile, archivePath, "1.2.0", 7, "https://updates.example.org/Tulvo-1.2.0.tar");
    const UpdateItem item = parseFeed(feed);
    EXPECT_EQ(item.version, "1.2.0");
    EXPECT_EQ(item.build, 7u);
    EXPECT_EQ(item.archiveURL, "https://updates.example.org/Tulvo-1.2.0.tar");
    EXPECT_EQ(item.size, archive.size());
    // Size and digest are compared with the bytes in memory, so the feed must describe the archive
    // exactly as SetUp() wrote it.
    EXPECT_EQ(item.sha256, sha256Of(archive));
    EXPECT_TRUE(manifestSigned(item, *parsePublicKey(publicKey)));
    // The counter-check: a different key must fail, otherwise a manifestSigned() that accepted
    // everything would pass the line above.
    EXPECT_FALSE(manifestSigned(item, SigningKey().publicKey));
    // Into a file too.
    const auto written = ReleaseTool::run({"feed", keyFile, archivePath, "1.2.0", "7",
                                           "file:///updates/Tulvo-1.2.0.tar", folder / "feed.json"});
    EXPECT_EQ(written.exitCode, 0) << written.errors;
    EXPECT_TRUE(manifestSigned(parseFeed(readFile(folder / "feed.json")), *parsePublicKey(publicKey)));
}

// The first eight cases each spoil a single argument of an otherwise good command, so the expected
// reason can only come from that argument. Those end with exit code 1; a command with missing
// arguments ends with 2.
TEST_F(ReleaseToolTest, RefusesWhatTheUpdaterWouldRefuse) {
    writeFile(folder / "broken.tar", "not an archive");
    // The content is the good key, which leaves the file mode as the only ground for refusal.
    writeFile(folder / "open.key", readFile(keyFile));
    ::chmod((folder / "open.key").c_str(), 0644);
    // Here the mode is set to 0600 instead, so that the permission check passes and the content is
    // what gets refused.
    writeFile(folder / "garbage.key", "not a key\n");
    ::chmod((folder / "garbage.key").c_str(), 0600);
    const std::string url = "https://updates.example.org/a.tar";
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        int exitCode;
        const char* reason;
    } cases[] = {
        {"no such archive", {"feed", keyFile, folder / "missing.tar", "1.2.0", "7", url}, 1, "No such file"},
        {"not an archive",
         {"feed", keyFile, folder / "broken.tar", "1.2.0", "7", url},
         1,
         "archive isn’t valid"},
        {"a key open to others",
         {"feed", folder / "open.key", archivePath, "1.2.0", "7", url},
         1,
         "make it 0600"},
        {"not a key",
         {"feed", folder / "garbage.key", archivePath, "1.2.0", "7", url},
         1,
         "not a signing key"},
        {"a version with a space", {"feed", keyFile, archivePath, "1.2 beta", "7", url}, 1, "version"},
        {"build 0", {"feed", keyFile, archivePath, "1.2.0", "0", url}, 1, "build number is 0"},
        {"a build that is no number", {"feed", keyFile, archivePath, "1.2.0", "7a", url}, 1, "whole number"},
        {"plain http", {"feed", keyFile, archivePath, "1.2.0", "7", "http://a/b.tar"}, 1, "https or file"},
        {"too few arguments", {"feed", keyFile, archivePath}, 2, "usage"},
    };
    for (const auto& c : cases) {
        const auto result = ReleaseTool::run(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.what;
        EXPECT_THAT(result.errors, HasSubstr(c.reason)) << c.what;
        // A refusal must leave standard output empty, with the reason among the errors, so that no
        // partial feed can be taken for a real one.
        EXPECT_TRUE(result.output.empty()) << c.what;
    }
}

}  // namespace
}  // namespace tulvo::appcore::updater::testing
