// The diagnostics window driven as a person would, on the offscreen platform, over the store in
// memory; each state is also rendered into screenshots/diagnostics-*.png.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "Tulvo/appcore/ConfDocument.hpp"
#include "Tulvo/appcore/testing/AppTestSupport.hpp"
#include "Tulvo/appcore/testing/StoreTestSupport.hpp"
#include "Tulvo/appviews/DiagnosticsView.hpp"
#include "Tulvo/backend/Awaitables.hpp"
#include "Tulvo/components/ErrorAccessibility.hpp"
#include "Tulvo/components/testing/WidgetTestApp.hpp"

namespace tulvo::appviews {
namespace {

using State = TunnelSummary::State;

// Runs the real window and model over the fixture's store, with the outside world replaced:
// lookups wait on gates, the clipboard is in memory, and the save dialog is a function that
// returns saveTo. Tests find the widgets by the object names the view gives them.
class DiagnosticsViewTest : public appcore::testing::StoreFixture {
  protected:
    // Widgets can't be made without an application, so it comes before the base class's setup.
    void SetUp() override {
        ensureApplication(testsupport::qt::widgetApplication());
        appcore::testing::StoreFixture::SetUp();
    }
    // The window and its model work on the store, so they go before the base class takes that
    // down.
    void TearDown() override {
        view_.reset();
        appcore::testing::StoreFixture::TearDown();
    }

    // Adds a tunnel to the backend, loads the store so that it knows the tunnel, and shows a
    // window for it. With profile set, the tunnel counts as one that a profile manages.
    DiagnosticsView& open(const std::string& name = "office", bool profile = false) {
        tunnelID = backend->add(name, appcore::testing::validText(), State::disconnected, profile).id;
        load();
        appcore::DiagnosticsModel::Environment environment;
        // Each lookup stops at a gate of its own until answer() opens it, so a test can look at
        // the window while the lookup is running. One name fails and every other one gets the same
        // two addresses, with fixed times.
        environment.resolve = [this](std::string looked) -> QCoro::Task<appcore::DNSTester::Result> {
            auto gate = std::make_shared<backend::Gate>();
            gates.push_back(gate);
            co_await gate->wait();
            if (looked == "nowhere.example")
                co_return appcore::DNSTester::Result{looked, {}, 31.2, "Name or service not known"};
            co_return appcore::DNSTester::Result{looked, {"10.8.0.10", "fd00:8::10"}, 12.5, std::nullopt};
        };
        environment.clipboard = clipboard;
        environment.announcer = announcer;
        // The clock, versions, networks and routes are fixed, so the report and its screenshots
        // don't depend on the machine.
        environment.report.now = [] { return Date(std::chrono::seconds(1772352000)); };
        environment.report.appVersion = [] { return std::string("1.0.0 (1)"); };
        environment.report.operatingSystemVersion = [] {
            return std::string("Debian GNU/Linux 12 (bookworm)");
        };
        environment.report.localNetworks = [] { return std::vector<IPCIDR>{}; };
        environment.report.routes = [](const std::string&) { return std::string("(not connected)"); };
        auto model = std::make_shared<appcore::DiagnosticsModel>(sharedStore(), tunnelID, environment);
        DiagnosticsView::Options options;
        // Stands in for the save dialog: it records the name offered and returns saveTo, where an
        // empty optional means Cancel.
        options.chooseSaveFile = [this](QWidget*, const QString& defaultName) -> std::optional<QString> {
            offeredName = defaultName;
            return saveTo;
        };
        view_ = std::make_unique<DiagnosticsView>(model, options);
        view_->resize(680, 600);
        view_->show();
        // Showing the window makes the model appear(); waiting for text lets each test start from
        // a filled report.
        EXPECT_TRUE(testsupport::qt::waitUntil([&] { return !report()->toPlainText().isEmpty(); }));
        return *view_;
    }
    template <class W>
    W* child(const char* name) {
        return tulvo::components::testing::namedChild<W>(view_.get(), QString::fromLatin1(name));
    }
    QPlainTextEdit* report() { return child<QPlainTextEdit>("report"); }
    QCheckBox* toggle() { return child<QCheckBox>("includeAddresses"); }
    QLineEdit* field() { return child<QLineEdit>("dnsName"); }
    QPushButton* resolveButton() { return child<QPushButton>("resolve"); }
    QLabel* result() { return child<QLabel>("dnsResult"); }
    // Opens the gate of the latest lookup, then lets pending events run so the answer reaches the
    // window. A lookup must have been started, as back() needs a gate in the list.
    void answer() {
        gates.back()->open();
        QApplication::processEvents();
    }

    UUID tunnelID;
    std::vector<std::shared_ptr<backend::Gate>> gates;
    std::shared_ptr<appcore::testing::MemoryClipboard> clipboard =
        std::make_shared<appcore::testing::MemoryClipboard>();
    // Empty until a test sets it, so by default the save dialog is cancelled.
    std::optional<QString> saveTo;
    QString offeredName;
    std::unique_ptr<DiagnosticsView> view_;
};

// The switch starts off, so the endpoint's host name is missing at first, appears after one click
// and goes again after the second.
TEST_F(DiagnosticsViewTest, ShowsTheReportAndKeepsOrDropsAddresses) {
    open();
    auto* title = child<QLabel>("title");
    EXPECT_EQ(title->text(), "Diagnostics");
    EXPECT_EQ(view_->windowTitle(), "Diagnostics");
    EXPECT_TRUE(toggle()->isVisible());
    EXPECT_EQ(toggle()->text(), "Include addresses and host names");
    EXPECT_TRUE(child<QLabel>("note")->isVisible());
    EXPECT_EQ(child<QLabel>("note")->text(), "Keys are removed.");
    EXPECT_FALSE(report()->toPlainText().contains("vpn.example.net"));
    EXPECT_TRUE(report()->isReadOnly());
    EXPECT_FALSE(result()->isVisible());
    testsupport::qt::saveScreenshotsInAppearances(view_.get(), "diagnostics-report");

    QTest::mouseClick(toggle(), Qt::LeftButton);
    EXPECT_TRUE(report()->toPlainText().contains("vpn.example.net"));
    testsupport::qt::saveScreenshot(view_.get(), "diagnostics-addresses");
    QTest::mouseClick(toggle(), Qt::LeftButton);
    EXPECT_FALSE(report()->toPlainText().contains("vpn.example.net"));

    // The switch is off again here, so the copy has to match the report without addresses, just as
    // shown.
    QTest::mouseClick(child<QPushButton>("copyReport"), Qt::LeftButton);
    EXPECT_EQ(clipboard->contents, report()->toPlainText().toStdString());
}

// For a managed tunnel the switch and the note are both hidden, and the report leaves out the
// configuration's peer section.
TEST_F(DiagnosticsViewTest, OffersNoDetailsForAProfilesTunnel) {
    open("managed", true);
    EXPECT_FALSE(toggle()->isVisible());
    EXPECT_FALSE(child<QLabel>("note")->isVisible());
    EXPECT_FALSE(report()->toPlainText().contains("[Peer]"));
    testsupport::qt::saveScreenshot(view_.get(), "diagnostics-profile");
}

// Addresses are switched on first, so the kept report holds a host name. Once the tunnel is gone
// the switch hides, yet the text must stay exactly as it was rather than be redacted or emptied.
TEST_F(DiagnosticsViewTest, KeepsTheLastReportOfATunnelDeletedWhileItIsOpen) {
    open();
    QTest::mouseClick(toggle(), Qt::LeftButton);
    const QString last = report()->toPlainText();
    ASSERT_TRUE(last.contains("vpn.example.net"));

    backend->list.clear();
    load();
    EXPECT_FALSE(toggle()->isVisible());
    EXPECT_FALSE(child<QLabel>("note")->isVisible());
    EXPECT_EQ(report()->toPlainText(), last);
    testsupport::qt::saveScreenshot(view_.get(), "diagnostics-tunnel-gone");
}

// Spaces alone don't enable Resolve, and spaces around a name are dropped: the field holds three
// before and one after, while the result shows the bare name.
TEST_F(DiagnosticsViewTest, RunsTheDNSTestFromTheFieldAndTheButton) {
    open();
    EXPECT_FALSE(resolveButton()->isEnabled());
    field()->setFocus();
    QTest::keyClicks(field(), "   ");
    EXPECT_FALSE(resolveButton()->isEnabled());
    QTest::keyClicks(field(), "intranet.example.com ");
    EXPECT_TRUE(resolveButton()->isEnabled());
    QTest::keyClick(field(), Qt::Key_Return);
    EXPECT_TRUE(view_->isVisible());  // Return runs the test; it does not close the window
    // The gate is still shut, so the lookup is running and a second one can't be started from the
    // button.
    EXPECT_FALSE(resolveButton()->isEnabled());
    answer();
    EXPECT_TRUE(result()->isVisible());
    // The lookup took 12.5 ms, shown rounded as 13; the failed one below took 31.2 and shows 31.
    EXPECT_EQ(result()->text(), "intranet.example.com (13 ms)\n10.8.0.10\nfd00:8::10");
    EXPECT_EQ(result()->accessibleName(), "intranet.example.com (13 milliseconds)\n10.8.0.10\nfd00:8::10");
    EXPECT_FALSE(components::accessibilityError(field()));
    testsupport::qt::saveScreenshot(view_.get(), "diagnostics-dns");

    // An edit hides the result; a failed lookup shows its reason and marks the field.
    QTest::keyClick(field(), Qt::Key_A, Qt::ControlModifier);
    // The name was selected with Control+A, so the first key replaces it all.
    QTest::keyClicks(field(), "nowhere.example");
    EXPECT_FALSE(result()->isVisible());
    QTest::mouseClick(resolveButton(), Qt::LeftButton);
    answer();
    EXPECT_EQ(result()->text(), "nowhere.example: Name or service not known (31 ms)");
    EXPECT_EQ(components::accessibilityError(field()), QStringLiteral("Name or service not known"));
    testsupport::qt::saveScreenshot(view_.get(), "diagnostics-dns-failed");
}

// Backspace leaves intranet.example.co in the field while the full name is being looked up.
// Resolve stays disabled until that lookup ends; its answer then belongs to another name and isn't
// shown, and the button is ready for the new one.
TEST_F(DiagnosticsViewTest, DropsTheResultOfANameEditedDuringTheLookup) {
    open();
    QTest::keyClicks(field(), "intranet.example.com");
    QTest::mouseClick(resolveButton(), Qt::LeftButton);
    QTest::keyClick(field(), Qt::Key_Backspace);
    EXPECT_FALSE(resolveButton()->isEnabled());
    answer();
    EXPECT_FALSE(result()->isVisible());
    EXPECT_TRUE(resolveButton()->isEnabled());
}

TEST_F(DiagnosticsViewTest, ShowsWhyTheReportCouldNotBeSaved) {
    open();
    auto* save = child<QPushButton>("saveReport");
    auto* error = child<QLabel>("saveError");
    EXPECT_EQ(save->text(), "Save Report…");
    EXPECT_FALSE(error->isVisible());

    // The folder doesn't exist, so opening the file fails and the system's reason ends up in the
    // message.
    saveTo = QStringLiteral("/nonexistent-folder/Tulvo Diagnostics.txt");
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_EQ(offeredName, "Tulvo Diagnostics");
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), "Couldn’t save the report: No such file or directory");
    EXPECT_EQ(components::accessibilityError(save), error->text());
    testsupport::qt::saveScreenshotsInAppearances(view_.get(), "diagnostics-save-failed");

    QTemporaryDir folder;
    saveTo = folder.filePath("Tulvo Diagnostics.txt");
    // A save that succeeds has to remove both the visible message and the mark on the button.
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_FALSE(error->isVisible());
    EXPECT_FALSE(components::accessibilityError(save));
    // Read back from disk, the file must match the text in the window.
    EXPECT_EQ(appcore::TextDocument::read(saveTo->toStdString()).text, report()->toPlainText().toStdString());

    // Cancelling the dialog writes nothing and shows nothing.
    saveTo.reset();
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_FALSE(error->isVisible());
}

// Done only hides the window, so the same object is shown a second time to try Escape.
TEST_F(DiagnosticsViewTest, DoneAndEscapeClose) {
    open();
    QTest::mouseClick(child<QPushButton>("done"), Qt::LeftButton);
    EXPECT_FALSE(view_->isVisible());
    EXPECT_EQ(view_->result(), QDialog::Accepted);
    view_->show();
    QTest::keyClick(view_.get(), Qt::Key_Escape);
    EXPECT_FALSE(view_->isVisible());
}

}  // namespace
}  // namespace tulvo::appviews
