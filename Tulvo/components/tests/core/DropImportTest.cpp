// What a window does with a drop: files go to the importer, the drop is taken only when it holds
// one, and whatever is not a file is named in the notice, never passed over in silence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Tulvo/components/core/DropImport.hpp"
#include "tests/support/qt/application.hpp"

namespace tulvo::components::core {
namespace {

using ::testing::ElementsAre;

class DropImportTest : public ::testing::Test {
  protected:
    void SetUp() override { testsupport::qt::ensureApplication(); }
};

const QUrl office = QUrl::fromLocalFile("/home/me/office.conf");
const QUrl lab = QUrl::fromLocalFile("/home/me/lab.conf");
const QUrl link("https://user:secret@example.com/vpn/home.conf?token=secret#top");
const QUrl mail("mailto:admin@example.com");

TEST_F(DropImportTest, OnlyADropWithFilesIsTakenAndTheRestIsKeptToBeNamed) {
    const struct {
        const char* what;
        std::vector<QUrl> urls;
        bool managed;
        DropPlan expected;
    } cases[] = {
        {"files", {office, lab}, false, {true, {office, lab}, {}}},
        {"files and links", {link, office, mail}, false, {true, {office}, {link, mail}}},
        {"links only: refused, and named", {link, mail}, false, {false, {}, {link, mail}}},
        {"nothing", {}, false, {false, {}, {}}},
        {"managed: refused without a word", {office, link}, true, {false, {}, {}}},
    };
    for (const auto& k : cases) EXPECT_EQ(planDrop(k.urls, k.managed), k.expected) << k.what;
}

TEST_F(DropImportTest, TheNoticeNamesWhatWasNotImportedWithoutItsCredentials) {
    EXPECT_EQ(dropItemName(link), "https://example.com/vpn/home.conf");

    // A drop of links only has a notice of its own.
    const auto alone = dropNotice(std::nullopt, {link, mail});
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->title, "Could not import 2 tunnels");
    EXPECT_EQ(alone->message,
              "https://example.com/vpn/home.conf: This is not a file. Drop a .conf file.\n"
              "mailto:admin@example.com: This is not a file. Drop a .conf file.");

    // The importer's own notice keeps its title and gains the lines.
    const ImportNoticeText imported{"Imported 2 tunnels", "office and lab"};
    const auto merged = dropNotice(imported, {link});
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->title, "Imported 2 tunnels");
    EXPECT_EQ(merged->message,
              "office and lab\nhttps://example.com/vpn/home.conf: This is not a file. Drop a .conf file.");
    // One link alone reads in the singular, with no catalogue loaded as with English's.
    EXPECT_EQ(dropNotice(std::nullopt, {link})->title, "Could not import 1 tunnel");
    const auto untitled = dropNotice(ImportNoticeText{"Could not import 1 tunnel", ""}, {link});
    EXPECT_EQ(untitled->message, "https://example.com/vpn/home.conf: This is not a file. Drop a .conf file.");

    // Every item a file: the importer's notice, or none, as it is.
    EXPECT_EQ(dropNotice(imported, {}), imported);
    EXPECT_EQ(dropNotice(std::nullopt, {}), std::nullopt);
}

TEST_F(DropImportTest, TheOutlinesLineLiesWhollyInsideItsInset) {
    const struct {
        const char* what;
        QRectF bounds;
        DropOutlineShape shape;
        QRectF expected;
    } cases[] = {
        {"dashboard", {0, 0, 940, 600}, {6, 3, 12}, {7.5, 7.5, 925, 585}},
        {"tray panel", {0, 0, 340, 236}, {3, 2, 9}, {4, 4, 332, 228}},
        {"away from the origin", {10, 20, 100, 50}, {3, 2, 9}, {14, 24, 92, 42}},
        {"no inset: the line's outer edge on the window's", {0, 0, 100, 50}, {0, 4, 6}, {2, 2, 96, 46}},
    };
    for (const auto& k : cases) EXPECT_EQ(dropOutlineLine(k.bounds, k.shape), k.expected) << k.what;
}

}  // namespace
}  // namespace tulvo::components::core
