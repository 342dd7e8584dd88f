/*
 * Drives the tray's menu and click handling against a FakeApp, which records window requests,
 * emitted events and exit codes instead of acting on a desktop. The menu test builds the tray once
 * and calls its stored handler with item ids, while the click test passes events straight to
 * handle_tray_click.
 */
#include "fake_app.hpp"
#include "tray.hpp"

#include <gtest/gtest.h>

namespace {

using tessary::framework::TrayClick;
using tessary::testing::FakeApp;

TEST(Tray, MenuHasOpenLockSeparatorQuitAndItsHandlersActOnTheApplication) {
    FakeApp app;
    ASSERT_EQ(tessary::build_tray(app), std::nullopt);
    ASSERT_TRUE(app.tray);
    const auto& spec = *app.tray;
    EXPECT_EQ(spec.id, "main");
    EXPECT_EQ(spec.title, "Tessary");
    EXPECT_FALSE(spec.menu_on_left_click);
    // The size is asserted, not just expected, because the indexing below would run past the end
    // of a shorter menu.
    ASSERT_EQ(spec.menu.size(), 4u);
    EXPECT_EQ(spec.menu[0].id, "tray-open");
    EXPECT_EQ(spec.menu[0].text, "Open Tessary");
    EXPECT_EQ(spec.menu[1].id, "tray-lock");
    EXPECT_EQ(spec.menu[1].text, "Lock");
    EXPECT_TRUE(spec.menu[2].separator);
    EXPECT_EQ(spec.menu[3].id, "tray-quit");
    EXPECT_EQ(spec.menu[3].text, "Quit Tessary");
    for (const auto& item : spec.menu) EXPECT_TRUE(item.enabled);

    app.open.insert("main");
    spec.on_menu("tray-open");
    EXPECT_EQ(app.requests, (std::vector<std::string>{"exists main", "unminimize main", "show main", "focus main"}));
    // Clearing here lets the later emptiness check show that neither locking nor an unknown id
    // touched the window.
    app.requests.clear();
    spec.on_menu("tray-lock");
    ASSERT_EQ(app.emitted.size(), 1u);
    EXPECT_EQ(app.emitted[0].label, "main");
    EXPECT_EQ(app.emitted[0].event, "lock");
    EXPECT_EQ(app.emitted[0].payload, nullptr);
    // Unknown and empty ids must do nothing; this is checked before tray-quit adds its exit code.
    spec.on_menu("tray-other");
    spec.on_menu("");
    EXPECT_TRUE(app.requests.empty());
    EXPECT_TRUE(app.exit_codes.empty());
    spec.on_menu("tray-quit");
    EXPECT_EQ(app.exit_codes, std::vector<int>{0});
}

TEST(Tray, OnlyALeftClickShowsTheWindowAndOnlyWhenTheButtonComesUp) {
    using K = TrayClick::Kind;
    using B = TrayClick::Button;
    using S = TrayClick::State;
    // Only the first row shows the window; the others change the button, state or kind.
    const struct {
        TrayClick click;
        bool shows;
    } cases[] = {
        {{K::Click, B::Left, S::Up, 1, 1}, true},         {{K::Click, B::Left, S::Down, 1, 1}, false},
        {{K::Click, B::Right, S::Up, 1, 1}, false},       {{K::Click, B::Middle, S::Up, 1, 1}, false},
        {{K::DoubleClick, B::Left, S::Up, 1, 1}, false},  {{K::Enter, B::Left, S::Up, 1, 1}, false},
        {{K::Move, B::Left, S::Up, 1, 1}, false},         {{K::Leave, B::Left, S::Up, 1, 1}, false},
    };
    for (const auto& c : cases) {
        // A fresh application for each row keeps requests from adding up. A click that shows the
        // window makes four: exists, unminimize, show and focus, as for tray-open.
        FakeApp app;
        app.open.insert("main");
        tessary::handle_tray_click(app, c.click);
        EXPECT_EQ(app.requests.size(), c.shows ? 4u : 0u);
    }
}

}  // namespace
