// The app driven as a person drives it: real clicks and keys on its display (xdotool), aimed with
// the app's test probe, against the whole system. Every wait polls under a generous deadline: the
// app, the service and the peer all run at their own pace on a loaded machine.
#include <string>

#include "Fixture.hpp"
#include "tests/support/poll.hpp"

namespace tulvo::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::pollUntil;
using Query = SystemUnderTest::Query;

using UserInterface = WholeSystem;

// The value the dashboard's throughput graph speaks once it has a rate to tell.
std::string graphValue(SystemUnderTest& system) {
    const auto graph = system.element({"Throughput graph", "", true});
    const std::string value = graph.is_null() ? "" : graph.value("value", "");
    return value.rfind("Download ", 0) == 0 ? value : "";
}

TEST_F(UserInterface, ConnectsFromTheTrayShowsTheDashboardAndRestartsAfterAnEdit) {
    ASSERT_EQ(system->control({"import", "e2e"}, system->wgQuick()).kind(), "ok");
    // Its first start, without a tunnel, opens the dashboard when its first look at the list ends,
    // which can come after the import and take the panel's place. Started again with the tunnel in
    // place, the app keeps to its tray icon, as on every later start.
    system->stopApp();
    system->startApp();
    ASSERT_TRUE(system->probeAnswers()) << "the app's test probe does not answer";

    // The tray icon opens the panel. The icon may not be in the tray yet when the app answers:
    // click again while no panel shows.
    nlohmann::json toggle;
    ASSERT_TRUE(pollUntil(
        120s,
        [&] {
            system->clickTrayIcon();
            toggle = system->waitForElement({"Connect e2e"}, 10s);
            return !toggle.is_null();
        },
        0ms))
        << "no panel with the tunnel's switch opened from the tray icon";
    EXPECT_FALSE(toggle.value("checked", true));

    // Its switch connects the tunnel.
    system->click(toggle);
    ASSERT_TRUE(system->waitForHandshake("e2e", 120s)) << system->summary("e2e").dump();
    EXPECT_TRUE(testsupport::eventually([&] { return system->pings(); }, 60s))
        << "no ping through the tunnel";
    EXPECT_TRUE(pollUntil(60s, [&] {
        const auto on = system->element({"Connect e2e"});
        return !on.is_null() && on.value("checked", false);
    })) << "the panel's switch does not show the tunnel on";

    // The tunnel's name in the panel opens the dashboard on it, connected, its graph moving.
    const auto row = system->waitForElement({"e2e, Connected"}, 60s);
    ASSERT_FALSE(row.is_null()) << "the panel does not show the tunnel connected";
    system->click(row);
    EXPECT_FALSE(system->waitForElement({"Connected", "Tulvo"}, 60s).is_null())
        << "the dashboard does not show the tunnel connected";
    std::string first;
    ASSERT_TRUE(pollUntil(
        90s,
        [&] {
            first = graphValue(*system);
            return !first.empty();
        },
        200ms))
        << "the graph shows no rate";
    // Traffic keeps flowing while the graph is read again.
    EXPECT_TRUE(pollUntil(
        90s,
        [&] {
            system->pings();
            const std::string now = graphValue(*system);
            return !now.empty() && now != first;
        },
        200ms))
        << "the graph stays at: " << first;

    // The editor saves a new name and a new text; the running tunnel restarts with them.
    const auto before = system->summary("e2e");
    ASSERT_TRUE(before.contains("runtime")) << before.dump();
    const auto edit = system->waitForElement({"Edit", "Tulvo"});
    ASSERT_FALSE(edit.is_null()) << "the dashboard has no Edit button";
    system->click(edit);
    const Query editor{"Text", "Edit Tunnel"};
    const auto textMode = system->waitForElement(editor, 60s);
    ASSERT_FALSE(textMode.is_null()) << "the editor did not open";
    system->click(textMode);
    const auto text = system->waitForElement({"Configuration text", "Edit Tunnel"});
    const auto name = system->waitForElement({"Name", "Edit Tunnel"});
    ASSERT_FALSE(text.is_null());
    ASSERT_FALSE(name.is_null());
    system->click(name);
    system->xdotool({"key", "--clearmodifiers", "ctrl+a"});
    system->xdotool({"type", "--delay", "20", "e2e-edited"});
    system->click(text);
    // A line after the first, "[Interface]".
    system->xdotool({"key", "--clearmodifiers", "ctrl+Home", "End", "Return"});
    system->xdotool({"type", "--delay", "20", "MTU = 1380"});
    ASSERT_TRUE(pollUntil(30s, [&] {
        const auto field = system->element({"Name", "Edit Tunnel"});
        return !field.is_null() && field.value("value", "") == "e2e-edited";
    })) << "the name was not typed";
    const auto save = system->waitForElement({"Save", "Edit Tunnel"});
    ASSERT_FALSE(save.is_null());
    system->click(save);
    EXPECT_TRUE(pollUntil(
        60s, [&] { return system->element(editor).is_null(); }, 100ms))
        << "the editor stays open";

    ASSERT_TRUE(system->waitForSummary(
        "e2e-edited",
        [&](const nlohmann::json& s) {
            return s.value("state", "") == "connected" && s.value("hasCompletedHandshake", false) &&
                   s.contains("runtime") && s["runtime"]["startedAt"] != before["runtime"]["startedAt"];
        },
        120s))
        << "before: " << before.dump() << "\nnow: " << system->summary("e2e-edited").dump();
    const auto after = system->summary("e2e-edited");
    EXPECT_EQ(after.value("id", ""), before.value("id", ""));
    const std::string device = after["runtime"].value("interfaceName", "");
    EXPECT_THAT(system->netd().ip({"link", "show", "dev", device}), ::testing::HasSubstr("mtu 1380"));
    EXPECT_TRUE(testsupport::eventually([&] { return system->pings(); }, 60s)) << "no ping after the restart";
    EXPECT_FALSE(system->waitForElement({"Connected", "Tulvo"}, 60s).is_null())
        << "the dashboard does not show the tunnel connected again";
}

}  // namespace
}  // namespace tulvo::e2e
