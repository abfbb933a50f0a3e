// The feed, the signed manifest, the archive and the install: what is refused, that nothing
// reaches the install folder unless the manifest is signed by the trusted key and the archive is
// the one it names and reads whole, and that an install is whole or not at all.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "Tulvo/appcore/updater/testing/UpdateTestSupport.hpp"

namespace tulvo::appcore::updater {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Base64 of a default Signature. It has the length parseFeed() asks for but signs nothing, which
// is enough for the feed tests because parsing does not verify the signature.
std::string signatureText() {
    return base64Encode(Signature{});
}

// 64 hexadecimal digits, the text of a 32-byte SHA-256. Being well formed, it lets a feed case
// fail on the field under test and not on its digest.
const std::string sha = std::string(64, 'a');

// What `action` was refused with: the package error's kind and text; no kind when it went through.
struct Refusal {
    // Empty when nothing was thrown, so comparing it with a Kind also fails if the action wrongly
    // succeeds.
    std::optional<PackageError::Kind> kind;
    std::string text;
};

// Runs the action and turns a PackageError into a value, so one check can compare both kind and
// text. Only PackageError is caught: an exception of another type passes through and fails the
// test, so a parser must not let foreign exceptions out.
Refusal refusalOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const PackageError& error) {
        return {error.kind(), error.what()};
    }
    return {};
}

TEST(UpdateFeed, ReadsAValidFeed) {
    // The digest is 62 zeros followed by "Ff", 64 digits in mixed case, so both letter cases must
    // be accepted. The unknown key "notes" must be skipped without a refusal.
    const auto item = parseFeed(
        "{\"version\":\"1.2.0\",\"build\":7,\"url\":\"https://updates.example.org/a.tar\","
        "\"size\":10240,\"sha256\":\"" +
        std::string(62, '0') + "Ff\",\"signature\":\"" + signatureText() + "\",\"notes\":\"ignored\"}");
    EXPECT_EQ(item.version, "1.2.0");
    EXPECT_EQ(item.build, 7u);
    EXPECT_EQ(item.archiveURL, "https://updates.example.org/a.tar");
    EXPECT_EQ(item.size, 10240u);
    // The last two digits, "F" and "f", make one byte: 15 * 16 + 15 = 255.
    EXPECT_EQ(item.sha256.back(), 0xFF);
    // What feedText() writes reads back as the same item.
    EXPECT_EQ(parseFeed(feedText(item)), item);
}

TEST(UpdateFeed, RefusesWhatCannotBeUsed) {
    // Ends the signature string and opens the sha256 one. A case writes "signature":" before it
    // and a closing quote after it, and so gets both fields from one insertion. The cases about
    // the digest itself use signatureText() instead and write their own sha256, or none.
    const std::string sig = signatureText() + "\",\"sha256\":\"" + sha;
    // Each feed is meant to have one fault, and the reason shows that this fault was the one
    // found. The huge size, 268435457, is 256 MiB plus one byte. The too long feed consists of
    // spaces, which are not JSON either, so the answer "too large" shows that the length is
    // checked before anything is parsed.
    const struct {
        const char* what;
        std::string json;
        const char* reason;
    } cases[] = {
        {"not JSON", "{\"version\":", "not JSON"},
        {"not an object", "[1]", "Expected"},
        {"no build", "{\"version\":\"1\",\"url\":\"https://a/b\",\"size\":1,\"signature\":\"" + sig + "\"}",
         "No value associated with key \"build\""},
        {"negative size",
         "{\"version\":\"1\",\"build\":2,\"url\":\"https://a/b\",\"size\":-1,\"signature\":\"" + sig + "\"}",
         "size: Parsed JSON number does not fit"},
        {"short signature",
         "{\"version\":\"1\",\"build\":2,\"url\":\"https://a/b\",\"size\":1,\"sha256\":\"" + sha +
             "\",\"signature\":\"AAAA\"}",
         "signature"},
        {"no digest",
         "{\"version\":\"1\",\"build\":2,\"url\":\"https://a/b\",\"size\":1,\"signature\":\"" +
             signatureText() + "\"}",
         "No value associated with key \"sha256\""},
        {"short digest",
         "{\"version\":\"1\",\"build\":2,\"url\":\"https://a/b\",\"size\":1,\"sha256\":\"abcd\","
         "\"signature\":\"" +
             signatureText() + "\"}",
         "SHA-256"},
        {"digest that is no hexadecimal",
         "{\"version\":\"1\",\"build\":2,\"url\":\"https://a/b\",\"size\":1,\"sha256\":\"" +
             std::string(63, 'a') + "g\",\"signature\":\"" + signatureText() + "\"}",
         "SHA-256"},
        {"build 0",
         "{\"version\":\"1\",\"build\":0,\"url\":\"https://a/b\",\"size\":1,\"signature\":\"" + sig + "\"}",
         "build number"},
        {"plain http",
         "{\"version\":\"1\",\"build\":2,\"url\":\"http://a/b\",\"size\":1,\"signature\":\"" + sig + "\"}",
         "archive address"},
        {"space in url",
         "{\"version\":\"1\",\"build\":2,\"url\":\"https://a/b c\",\"size\":1,\"signature\":\"" + sig + "\"}",
         "archive address"},
        {"empty archive",
         "{\"version\":\"1\",\"build\":2,\"url\":\"https://a/b\",\"size\":0,\"signature\":\"" + sig + "\"}",
         "size"},
        {"huge archive",
         "{\"version\":\"1\",\"build\":2,\"url\":\"https://a/b\",\"size\":268435457,\"signature\":\"" + sig +
             "\"}",
         "size"},
        {"version with a line break",
         "{\"version\":\"1\\n2\",\"build\":2,\"url\":\"https://a/b\",\"size\":1,\"signature\":\"" + sig +
             "\"}",
         "version"},
        {"too long", std::string(maximumFeedBytes + 1, ' '), "too large"},
    };
    for (const auto& c : cases) {
        // Faults found by the JSON reader, such as a missing key or a negative number, must arrive
        // as the same feed kind as the updater's own checks.
        const Refusal refusal = refusalOf([&] { parseFeed(c.json); });
        EXPECT_EQ(refusal.kind, PackageError::Kind::feed) << c.what;
        EXPECT_THAT(refusal.text, HasSubstr(c.reason)) << c.what;
    }
}

TEST(UpdateKey, ReadsOnlyThirtyTwoBytesOfBase64) {
    testing::SigningKey key;
    EXPECT_EQ(parsePublicKey(key.publicBase64()), key.publicKey);
    EXPECT_FALSE(parsePublicKey(""));
    // Valid Base64, but four characters decode to only three bytes.
    EXPECT_FALSE(parsePublicKey("AAAA"));
    // A trailing line break is not tolerated, so a caller that reads the key from a text file has
    // to strip it first.
    EXPECT_FALSE(parsePublicKey(key.publicBase64() + "\n"));
}

TEST(UpdateArchive, ReadsDirectoriesAndFiles) {
    testing::TarBuilder::Options executable;
    executable.mode = 0755;
    // A ustar header can split a path in two. The reader joins prefix and name with a slash, here
    // "share/tulvo" and "readme".
    testing::TarBuilder::Options prefixed;
    prefixed.prefix = "share/tulvo";
    const auto archive = testing::TarBuilder()
                             .directory("./")
                             .directory("./bin/")
                             .file("./bin/Tulvo", "program", executable)
                             .file("readme", "text", prefixed)
                             .bytes();
    const auto entries = readArchive(archive);
    // Four entries went in and three come out: "./" names the archive's root and yields no entry.
    // The leading "./" and the trailing slash are dropped from the other paths.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].path, "bin");
    EXPECT_EQ(entries[0].kind, ArchiveEntry::Kind::directory);
    EXPECT_EQ(entries[1].path, "bin/Tulvo");
    EXPECT_TRUE(entries[1].executable);
    EXPECT_EQ(std::string(entries[1].contents.begin(), entries[1].contents.end()), "program");
    EXPECT_EQ(entries[2].path, "share/tulvo/readme");
    EXPECT_FALSE(entries[2].executable);
}

TEST(UpdateArchive, ReadsWhatTarWrites) {
    for (const char* name : {"small.tar", "gnu.tar"}) {
        // The corpus folder is a macro that the build has to define as a string. These archives
        // complement the ones from TarBuilder, which could share a misreading of the format with
        // the reader.
        const std::string text = testing::readFile(std::string(TULVO_ARCHIVE_CORPUS) + "/" + name);
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        EXPECT_FALSE(readArchive(bytes).empty()) << name;
    }
}

TEST(UpdateArchive, RefusesEntriesThatCouldEscapeOrConflict) {
    testing::TarBuilder::Options symlink;
    // Type flags of the tar format: '2' is a symbolic link, '1' a hard link and 'x' a pax extended
    // header. The reader refuses them instead of skipping them.
    symlink.type = '2';
    testing::TarBuilder::Options hardlink;
    hardlink.type = '1';
    testing::TarBuilder::Options pax;
    pax.type = 'x';
    testing::TarBuilder::Options badSum;
    badSum.breakChecksum = true;
    testing::TarBuilder::Options oldMagic;
    // Eight zero bytes over the magic and version fields. The count constructor is needed because
    // a string made from a literal would end at its first zero.
    oldMagic.magic = std::string(8, '\0');
    // The last path cases depend on entry order. "a" and then "a/b" puts something inside a file,
    // while "a/b" and then "a" puts a file over a folder. In the second, "a" counts as a directory
    // although the archive has no entry of its own for it.
    const struct {
        const char* what;
        std::vector<std::uint8_t> archive;
        const char* reason;
    } cases[] = {
        {"parent folder", testing::TarBuilder().file("../evil", "x").bytes(), "leaves the archive"},
        {"deeper parent", testing::TarBuilder().file("bin/../../evil", "x").bytes(), "leaves the archive"},
        {"absolute", testing::TarBuilder().file("/etc/evil", "x").bytes(), "absolute"},
        {"double slash", testing::TarBuilder().file("bin//Tulvo", "x").bytes(), "not plain"},
        {"control character", testing::TarBuilder().file("bin/a\nb", "x").bytes(), "control character"},
        {"symbolic link", testing::TarBuilder().file("bin/link", "", symlink).bytes(), "neither a directory"},
        {"hard link", testing::TarBuilder().file("bin/link", "", hardlink).bytes(), "neither a directory"},
        {"extended header", testing::TarBuilder().file("pax", "", pax).bytes(), "neither a directory"},
        {"bad checksum", testing::TarBuilder().file("a", "x", badSum).bytes(), "checksum"},
        {"not ustar", testing::TarBuilder().file("a", "x", oldMagic).bytes(), "not a ustar header"},
        {"twice", testing::TarBuilder().file("a", "x").file("a", "y").bytes(), "occurs twice"},
        {"inside a file", testing::TarBuilder().file("a", "x").file("a/b", "y").bytes(), "inside a file"},
        {"file over a folder", testing::TarBuilder().file("a/b", "x").file("a", "y").bytes(),
         "path of a directory"},
        {"cut contents",
         [] {
             auto bytes = testing::TarBuilder().file("a", std::string(2000, 'x')).bytes(false);
             // Keeps the 512-byte header and the first 512 of the 2000 bytes it promises.
             bytes.resize(1024);
             return bytes;
         }(),
         "cut short"},
        {"cut header",
         [] {
             auto bytes = testing::TarBuilder().file("a", "x").bytes(false);
             // Adds 100 non-zero bytes, fewer than the 512 a header takes, so the data stops
             // partway through the next header.
             bytes.resize(bytes.size() + 100, 1);
             return bytes;
         }(),
         "ends inside a header"},
    };
    for (const auto& c : cases) {
        const Refusal refusal = refusalOf([&] { readArchive(c.archive); });
        EXPECT_EQ(refusal.kind, PackageError::Kind::archive) << c.what;
        EXPECT_THAT(refusal.text, HasSubstr(c.reason)) << c.what;
    }
}

TEST(UpdateManifest, TheSignatureCoversVersionBuildSizeAndDigest) {
    testing::SigningKey key;
    const testing::SignedUpdate update(key);
    // The text signed feeds are made over: it never changes.
    char hex[65];
    // Writes two lowercase digits for each of the 32 bytes and a closing zero, hence the 65
    // characters.
    sodium_bin2hex(hex, sizeof hex, update.item.sha256.data(), update.item.sha256.size());
    // The comparison is exact, down to the last line break, because any difference in the text
    // invalidates signatures already made. Each field has its own line, which is why a version
    // containing a line break must not get through parseFeed(). The archive's address is not part
    // of the text, so moving an archive needs no new signature.
    EXPECT_EQ(updateManifest(update.item),
              "org.tulvo.Tulvo update manifest 1\nversion 1.2.0\nbuild 7\nsize " +
                  std::to_string(update.archive.size()) + "\nsha256 " + hex + "\n");
    EXPECT_TRUE(manifestSigned(update.item, key.publicKey));
    // An old signed archive offered as something else: no field changes without the signature.
    const struct {
        const char* what;
        std::function<void(UpdateItem&)> change;
    } cases[] = {
        {"another version", [](UpdateItem& item) { item.version = "9.9.9"; }},
        {"another build", [](UpdateItem& item) { item.build = 999999; }},
        {"another size", [](UpdateItem& item) { item.size += 512; }},
        {"another archive", [](UpdateItem& item) { item.sha256[0] ^= 1; }},
        {"another key's signature", [](UpdateItem& item) { testing::SigningKey().sign(item); }},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so exactly one change separates it from the item that
        // verified above.
        UpdateItem forged = update.item;
        c.change(forged);
        EXPECT_FALSE(manifestSigned(forged, key.publicKey)) << c.what;
    }
    // The archive must be the one the manifest names.
    EXPECT_NO_THROW(checkArchive(update.archive, update.item));
    auto other = update.archive;
    // Byte 600 is padding: bin/Tulvo's 21 bytes of contents start at 512 and end at 532, and the
    // next block starts at 1024. No installed file would differ, yet the archive is refused,
    // because the digest covers all its bytes.
    other[600] ^= 1;
    EXPECT_THROW(checkArchive(other, update.item), PackageError);
    other = update.archive;
    // One more tar block of zeros, which changes the length but none of the existing bytes.
    other.resize(other.size() + 512);
    EXPECT_THROW(checkArchive(other, update.item), PackageError);
}

// Gives each test a temporary folder with two neighbours: "prefix", the install being updated, and
// "cache", which holds the signed archive. Tests change the file at archivePath or the prefix and
// then call installArchive() with the untouched item.
class UpdateInstall : public ::testing::Test {
  protected:
    // A prefix with an older version in place.
    void SetUp() override {
        testing::writeFile(folder / "prefix/bin/Tulvo", "old program");
        ::chmod((folder / "prefix/bin/Tulvo").c_str(), 0755);
        // The update has no such path, so this file shows whether an install leaves alone what it
        // does not own.
        testing::writeFile(folder / "prefix/share/other", "someone else's file");
        testing::writeFile(archivePath, std::string(update.archive.begin(), update.archive.end()));
    }
    std::string prefix() const { return folder / "prefix"; }
    // What the prefix's folder holds (a staging folder would show).
    std::vector<std::string> besideThePrefix() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            names.push_back(entry.path().filename().string());
        // The directory iterator gives names in no particular order, and the tests compare the
        // whole list.
        std::sort(names.begin(), names.end());
        return names;
    }

    testing::TemporaryFolder folder;
    testing::SigningKey key;
    // Must stay below key: members are initialised in the order of their declaration, and this one
    // is signed with that key.
    testing::SignedUpdate update{key};
    std::string archivePath = folder / "cache/update.tar";
};

TEST_F(UpdateInstall, PutsTheSignedArchiveIntoThePrefix) {
    installArchive(archivePath, update.item, key.publicKey, prefix());
    EXPECT_EQ(testing::readFile(prefix() + "/bin/Tulvo"), "#!/bin/sh\necho 1.2.0\n");
    // The old program also had mode 0755, so this shows that the replacement is executable too,
    // not merely that its contents arrived.
    EXPECT_EQ(testing::permissions(prefix() + "/bin/Tulvo"), 0755u);
    EXPECT_EQ(testing::readFile(prefix() + "/share/tulvo/readme"), "version 1.2.0\n");
    EXPECT_EQ(testing::permissions(prefix() + "/share/tulvo/readme"), 0644u);
    EXPECT_EQ(testing::permissions(prefix() + "/share/tulvo"), 0755u);
    // What the archive does not hold stays, and nothing is left behind, in the prefix or beside it.
    EXPECT_EQ(testing::readFile(prefix() + "/share/other"), "someone else's file");
    EXPECT_THAT(testing::listTree(prefix()),
                ElementsAre("bin", "bin/Tulvo", "share", "share/other", "share/tulvo", "share/tulvo/readme"));
    EXPECT_EQ(besideThePrefix(), (std::vector<std::string>{"cache", "prefix"}));
}

TEST_F(UpdateInstall, AFailurePartwayLeavesTheOldInstallWhole) {
    // The archive's second file meets a folder in the prefix, after bin/Tulvo is in place.
    const struct {
        const char* what;
        std::function<void()> arrange;
    } cases[] = {
        {"a folder where the update has a file",
         [&] { std::filesystem::create_directories(prefix() + "/share/tulvo/readme/inside"); }},
        {"a file where the update has a folder",
         [&] { testing::writeFile(prefix() + "/share/tulvo", "a file"); }},
    };
    for (const auto& c : cases) {
        // Both cases put their obstacle at share/tulvo, the first as a folder and the second as a
        // file, so the earlier one has to go first.
        std::filesystem::remove_all(prefix() + "/share/tulvo");
        c.arrange();
        // Taken after the obstacle is in place, because a failed install must leave that where it
        // was as well.
        const auto before = testing::listTree(prefix());
        EXPECT_EQ(refusalOf([&] { installArchive(archivePath, update.item, key.publicKey, prefix()); }).kind,
                  PackageError::Kind::install)
            << c.what;
        // listTree() gives paths only, so the old program's contents and mode are checked
        // separately from the tree.
        EXPECT_EQ(testing::readFile(prefix() + "/bin/Tulvo"), "old program") << c.what;
        EXPECT_EQ(testing::permissions(prefix() + "/bin/Tulvo"), 0755u) << c.what;
        EXPECT_EQ(testing::listTree(prefix()), before) << c.what;
        EXPECT_EQ(besideThePrefix(), (std::vector<std::string>{"cache", "prefix"})) << c.what;
    }
}

TEST_F(UpdateInstall, WritesNothingForATamperedArchiveOrAnotherKey) {
    const auto before = testing::listTree(prefix());
    testing::SigningKey stranger;
    auto tampered = update.archive;
    // Flips one bit and keeps the length, so the size still agrees and only the digest can tell
    // the archives apart.
    tampered[512] ^= 0x01;  // the first byte of bin/Tulvo's contents
    // Each row spoils one thing, the archive or the key, and the expected kind tells which check
    // refused it.
    const struct {
        const char* what;
        std::vector<std::uint8_t> archive;
        PublicKey key;
        PackageError::Kind kind;
    } cases[] = {
        {"tampered archive", tampered, key.publicKey, PackageError::Kind::mismatch},
        {"signed by another key", update.archive, stranger.publicKey, PackageError::Kind::signature},
    };
    for (const auto& c : cases) {
        // Replaces the good archive that SetUp() wrote. The item stays the signed one in both
        // rows.
        testing::writeFile(archivePath, std::string(c.archive.begin(), c.archive.end()));
        EXPECT_EQ(refusalOf([&] { installArchive(archivePath, update.item, c.key, prefix()); }).kind, c.kind)
            << c.what;
        EXPECT_EQ(testing::listTree(prefix()), before) << c.what;
        EXPECT_EQ(testing::readFile(prefix() + "/bin/Tulvo"), "old program") << c.what;
    }
}

TEST_F(UpdateInstall, RefusesAnArchiveOfAnotherSize) {
    auto longer = update.archive;
    // A single extra byte is enough. The refusal is of kind file, not mismatch, so a wrong length
    // on disk is reported apart from a wrong digest.
    longer.push_back(0);
    testing::writeFile(archivePath, std::string(longer.begin(), longer.end()));
    EXPECT_EQ(refusalOf([&] { installArchive(archivePath, update.item, key.publicKey, prefix()); }).kind,
              PackageError::Kind::file);
    EXPECT_EQ(testing::readFile(prefix() + "/bin/Tulvo"), "old program");
}

TEST_F(UpdateInstall, RefusesAPrefixOfAnotherUser) {
    // No value means that the prefix may be used; otherwise the value is the reason as text.
    EXPECT_EQ(prefixRefusal(prefix(), static_cast<unsigned>(::getuid())), std::nullopt);
    // Passing the next user id makes the folder look like someone else's, so the test needs
    // neither a second account nor root rights. If there were no refusal, value_or("") would give
    // an empty text, which fails the match.
    EXPECT_THAT(prefixRefusal(prefix(), static_cast<unsigned>(::getuid()) + 1).value_or(""),
                HasSubstr("another user"));
    EXPECT_THAT(prefixRefusal(folder / "missing", static_cast<unsigned>(::getuid())).value_or(""),
                HasSubstr("does not exist"));
}

TEST_F(UpdateInstall, DoesNotFollowALinkOutOfThePrefix) {
    // A link planted where the archive has a folder must not carry the files elsewhere.
    testing::writeFile(folder / "outside/keep", "untouched");
    // The real folder has to go first, since a link cannot be created under a name that is taken.
    std::filesystem::remove_all(prefix() + "/bin");
    std::filesystem::create_directory_symlink(folder / "outside", prefix() + "/bin");
    EXPECT_EQ(refusalOf([&] { installArchive(archivePath, update.item, key.publicKey, prefix()); }).kind,
              PackageError::Kind::install)
        << "installed through the link";
    // Had the link been followed, the archive's bin/Tulvo would show up here as "Tulvo" beside
    // "keep".
    EXPECT_THAT(testing::listTree(folder / "outside"), ElementsAre("keep"));
}

TEST(UpdateCache, WritesAPrivateFileThroughARename) {
    testing::TemporaryFolder folder;
    const std::vector<std::uint8_t> bytes{'a', 'b'};
    // None of these folders exists yet, so the call has to create the whole chain before it can
    // write.
    writePrivateFile(folder / "cache/org.tulvo.Tulvo/updates", "update-7.tar", bytes);
    EXPECT_EQ(testing::readFile(folder / "cache/org.tulvo.Tulvo/updates/update-7.tar"), "ab");
    EXPECT_EQ(testing::permissions(folder / "cache/org.tulvo.Tulvo/updates/update-7.tar"), 0600u);
    // This is a folder in the middle of the chain: the parents created on the way must be closed
    // to other users too, not just the file.
    EXPECT_EQ(testing::permissions(folder / "cache/org.tulvo.Tulvo"), 0700u);
    // The temporary name used before the rename must be gone, leaving only the final one.
    EXPECT_THAT(testing::listTree(folder / "cache/org.tulvo.Tulvo/updates"), ElementsAre("update-7.tar"));
}

}  // namespace
}  // namespace tulvo::appcore::updater
