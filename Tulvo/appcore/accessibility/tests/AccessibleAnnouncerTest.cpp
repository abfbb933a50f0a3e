// The announcer gives each text to its view as the view's accessible name, and logs it. (The
// events that follow reach only a screen reader; the headless platform has none to listen.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleObject>
#include <QGuiApplication>

#include "Tulvo/appcore/accessibility/AccessibleAnnouncer.hpp"
#include "Tulvo/backend/testing/LogCapture.hpp"
#include "tests/support/qt/application.hpp"

namespace tulvo::appcore::accessibility {
namespace {

using ::testing::ElementsAre;

// A view as the app's windows would offer one: its accessible name can be set.
class View final : public QAccessibleObject {
  public:
    explicit View(QObject* object) : QAccessibleObject(object) {}
    QAccessibleInterface* parent() const override { return nullptr; }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessible::Role role() const override { return QAccessible::StaticText; }
    QAccessible::State state() const override { return {}; }
    QString text(QAccessible::Text) const override { return name; }
    void setText(QAccessible::Text t, const QString& value) override {
        if (t == QAccessible::Name) name = value;
    }
    static inline QString name;
};

QAccessibleInterface* viewFactory(const QString&, QObject* object) {
    return object && object->objectName() == "status" ? new View(object) : nullptr;
}

class AccessibleAnnouncerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The announcer needs QtGui's accessibility and no widgets.
        static const testsupport::qt::ApplicationKind gui{
            [](int& argc, char** argv) -> QCoreApplication* {
                testsupport::qt::useOffscreenPlatform();
                return new QGuiApplication(argc, argv);
            },
            nullptr,
        };
        testsupport::qt::ensureApplication(gui);
        QAccessible::installFactory(viewFactory);
    }
    void SetUp() override { View::name.clear(); }
};

TEST_F(AccessibleAnnouncerTest, TheViewsNameCarriesEachText) {
    QObject status;
    status.setObjectName("status");
    backend::testing::LogCapture log;
    AccessibleAnnouncer announcer(&status);
    announcer.announce("Home, Connected");
    EXPECT_EQ(View::name, "Home, Connected");
    announcer.announce("Home, Off");
    EXPECT_EQ(View::name, "Home, Off");
    EXPECT_THAT(log.messages("announce"), ElementsAre("Home, Connected", "Home, Off"));
}

TEST_F(AccessibleAnnouncerTest, WithoutAViewTheTextIsOnlyLogged) {
    backend::testing::LogCapture log;
    AccessibleAnnouncer nowhere;
    nowhere.announce("Home, Off");
    {
        QObject gone;
        gone.setObjectName("status");
        nowhere.setTarget(&gone);
    }
    nowhere.announce("Home, Off");
    EXPECT_TRUE(View::name.isEmpty());
    EXPECT_EQ(log.messages("announce").size(), 2u);
}

}  // namespace
}  // namespace tulvo::appcore::accessibility
