// The configuration and report documents: the modes they write with, what they read back, and
// the types they offer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTemporaryDir>
#include <fstream>

#include "Tulvo/appcore/ConfDocument.hpp"
#include "Tulvo/appcore/ImportCoordinator.hpp"
#include "Tulvo/appcore/testing/StoreTestSupport.hpp"
#include "Tulvo/backend/Errors.hpp"

namespace tulvo::appcore {
namespace {

using ::testing::ElementsAre;

// Looks at the entry itself and not at what a link points to. The mask drops the file type and
// keeps the permission bits with the set-id and sticky bits. A missing file gives 0, which no
// expectation here accepts.
unsigned modeOf(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string.
std::string contentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DocumentTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::ensureApplication(); }
    std::string path(const char* name) const { return folder.filePath(name).toStdString(); }
    // Each test gets a new fixture and with it a new folder, which is removed with its contents
    // when the fixture goes.
    QTemporaryDir folder;
};

// The mode has to come out as 0600 whatever was there before, so a wider mode of an older file
// must not survive the write.
TEST_F(DocumentTest, WritesAConfigurationForItsOwnerOnly) {
    const struct {
        const char* what;
        std::optional<unsigned> before;  // the mode of a file already there
        std::string text;
    } cases[] = {
        {"a new empty file", std::nullopt, ""},
        {"over a file readable by all", 0644u, "[Interface]\nPrivateKey = x\n"},
        {"over a file writable by all", 0666u, "caf\xC3\xA9\n"},
    };
    for (const auto& c : cases) {
        // The cases share one name, so the file of the previous round is removed first. Otherwise
        // its 0600 would be there already and the new-file case would prove nothing.
        const std::string target = path("office.conf");
        ::unlink(target.c_str());
        if (c.before) {
            // These 40 bytes are longer than any of the new texts, so a write that did not cut the
            // file would leave a tail behind. The stream closes at the end of the statement. The
            // mode is then set separately because the umask may narrow the one a new file gets.
            std::ofstream(target) << "old text that is longer than the new one";
            ::chmod(target.c_str(), *c.before);
        }
        ConfDocument{c.text}.write(target);
        EXPECT_EQ(modeOf(target), 0600u) << c.what;
        EXPECT_EQ(contentsOf(target), c.text) << c.what;
        // Hidden files count too, so a temporary file left beside the target would make this two.
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size(), 1) << c.what;
    }
}

TEST_F(DocumentTest, RefusesToWriteWhereItCannot) {
    try {
        // The parent folder does not exist, so the write has to fail with the system's own
        // sentence for that error.
        ConfDocument{"x"}.write(path("missing/office.conf"));
        ADD_FAILURE() << "written";
    } catch (const backend::SystemError& error) {
        EXPECT_EQ(error.localizedDescription(), "No such file or directory");
    }
}

TEST_F(DocumentTest, ReadsInvalidUTF8WithReplacementCharacters) {
    // The byte E9 is not valid UTF-8 before a space and turns into U+FFFD, the bytes EF BF BD. The
    // well-formed C3 A9 after it has to stay untouched.
    std::ofstream(path("latin1.conf"), std::ios::binary) << "caf\xE9 \xC3\xA9";
    EXPECT_EQ(ConfDocument::read(path("latin1.conf")).text, "caf\xEF\xBF\xBD \xC3\xA9");
    EXPECT_EQ(TextDocument::read(path("latin1.conf")).text, "caf\xEF\xBF\xBD \xC3\xA9");
    // A folder or nothing at all reads as an empty text.
    EXPECT_EQ(ConfDocument::read(folder.path().toStdString()).text, "");
    EXPECT_EQ(ConfDocument::read(path("missing.conf")).text, "");
}

// The limit itself is still allowed: a file of exactly that many bytes is read whole, and one byte
// more is refused.
TEST_F(DocumentTest, RefusesAFileLargerThanTheImporterTakesWithItsSentence) {
    const std::uint64_t limit = ImportCoordinator::maximumBytes;
    std::ofstream(path("limit.conf"), std::ios::binary) << std::string(limit, 'x');
    std::ofstream(path("large.conf"), std::ios::binary) << std::string(limit + 1, 'x');
    EXPECT_EQ(ConfDocument::read(path("limit.conf")).text.size(), limit);
    EXPECT_EQ(TextDocument::read(path("limit.conf")).text.size(), limit);
    const std::function<void()> readers[] = {[&] { ConfDocument::read(path("large.conf")); },
                                             [&] { TextDocument::read(path("large.conf")); }};
    // Both document types have to give the same refusal. An error of another type is not caught
    // here and fails the test.
    for (const auto& read : readers) {
        try {
            read();
            ADD_FAILURE() << "read whole";
        } catch (const backend::BackendError& error) {
            EXPECT_EQ(error.errorDescription(),
                      "This is not a WireGuard configuration. Choose a .conf file.");
        }
    }
}

TEST_F(DocumentTest, SavesAReportThatReadsBackTheSame) {
    const std::string report = "Tulvo Diagnostics\nTunnel: office\n  caf\xC3\xA9\n";
    TextDocument{report}.write(path("report.txt"));
    EXPECT_EQ(contentsOf(path("report.txt")), report);  // no byte order mark, nothing appended
    EXPECT_EQ(TextDocument::read(path("report.txt")).text, report);
}

TEST_F(DocumentTest, OffersPlainTextWhenTheDatabaseHasNoConfigurationType) {
    const ContentType plain = ContentType::plainText();
    EXPECT_EQ(plain.identifier, "text/plain");
    // The fallback stands in for the configuration type, and plain text follows in its usual
    // place, hence twice the same entry. The writable list has just the one.
    EXPECT_THAT(ConfDocument::readableContentTypes(std::nullopt), ElementsAre(plain, plain));
    EXPECT_THAT(ConfDocument::writableContentTypes(std::nullopt), ElementsAre(plain));
    const ContentType conf{"text/x-wireguard", "WireGuard configuration", {"*.conf"}};
    EXPECT_THAT(ConfDocument::readableContentTypes(conf), ElementsAre(conf, plain));
    EXPECT_THAT(ConfDocument::writableContentTypes(conf), ElementsAre(conf));
    EXPECT_EQ(conf.nameFilter(), "WireGuard configuration (*.conf)");
    // The answer depends on the type database of the machine, so the expectation is worked out
    // from the same database.
    EXPECT_EQ(ConfDocument::contentType(), ContentType::forConfExtension().value_or(plain));
}

// The pairs sit on the edges: F4 8F BF BF is the last code point, F4 90 80 80 the first beyond it,
// and ED A0 80 would be U+D800. The bytes are C strings, so a case can't contain a zero byte.
TEST(UTF8, TellsWellFormedTextFromTheRest) {
    const struct {
        const char* bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x9A\x80", true},
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xC0\x80", false},          // overlong NUL
        {"\xE0\x80\xAF", false},      // overlong slash
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xC3", false},              // cut short
        {"\x80", false},              // a lone continuation byte
        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidUTF8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
}  // namespace tulvo::appcore
