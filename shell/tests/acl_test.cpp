#include "acl.hpp"
#include "context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tessary::config {
PageFiles fixture_page_files();
}

namespace {

using namespace tessary::config;

const std::vector<std::string> kGrantedCommands = {
    "check_for_updates", "hello_available", "hello_forget", "hello_sign", "link_start", "open_external",
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|toolkit_version",
    "plugin:app|version", "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
    "plugin:event|unlisten", "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new",
    "plugin:image|rgba", "plugin:image|size", "plugin:menu|append", "plugin:menu|create_default",
    "plugin:menu|get", "plugin:menu|insert", "plugin:menu|is_checked", "plugin:menu|is_enabled",
    "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove",
    "plugin:menu|remove_at", "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text", "plugin:path|basename",
    "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute", "plugin:path|join",
    "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory", "plugin:resources|close",
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible", "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position", "plugin:webview|webview_size",
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
    "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
    "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
    "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
    "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
    "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
    "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|theme", "plugin:window|title",
};

// What the page itself calls: the program's commands, event listening and the version query.
const char* const kPageCommands[] = {
    "link_start", "open_external",     "hello_available",     "hello_sign",
    "hello_forget", "check_for_updates", "plugin:event|listen", "plugin:app|version",
};

const AccessAuthority& authority() {
    static const Context context = generate_context(fixture_page_files());
    return context.access;
}

std::optional<std::string> ask(std::string_view command, std::string_view window = "main",
                               std::string_view origin = kPageOrigin) {
    return authority().refusal({command, window, window, origin});
}

TEST(Grant, HoldsExactlyTheNinetyEightCommandsInOrder) {
    const ResolvedGrant& grant = authority().grant();
    ASSERT_EQ(kGrantedCommands.size(), 98u);
    ASSERT_TRUE(std::ranges::is_sorted(kGrantedCommands));

    std::vector<std::string> keys;
    for (const auto& [key, entries] : grant.allowed) {
        keys.push_back(key);
        EXPECT_EQ(entries, (std::vector<GrantEntry>{{ExecutionContext::Local, {"main"}, {}}})) << key;
    }
    EXPECT_EQ(keys, kGrantedCommands);
    EXPECT_TRUE(grant.denied.empty());
}

TEST(Grant, CatalogueHoldsTheProgramsOwnManifest) {
    const PermissionCatalogue& catalogue = authority().catalogue();
    EXPECT_EQ(catalogue.size(), 14u);

    const PermissionManifest& app = catalogue.at(std::string(kAppManifest));
    EXPECT_FALSE(app.default_set);
    ASSERT_EQ(app.permissions.size(), 12u);
    EXPECT_EQ(app.permissions.at("allow-check-for-updates").allow, std::vector<std::string>{"check_for_updates"});
    EXPECT_TRUE(app.permissions.at("allow-check-for-updates").deny.empty());
    EXPECT_EQ(app.permissions.at("deny-open-external").deny, std::vector<std::string>{"open_external"});
    EXPECT_TRUE(app.permissions.at("deny-open-external").allow.empty());
    EXPECT_EQ(catalogue.at("core").default_set->size(), 9u);
}

TEST(Grant, MainWindowAtThePageOriginMayCallWhatThePageUses) {
    for (const char* command : kPageCommands) EXPECT_EQ(ask(command), std::nullopt) << command;
}

TEST(Grant, OtherWindowsAndOriginsMayCallNothing) {
    const struct {
        const char* window;
        const char* origin;
    } callers[] = {
        {"main2", "tessary-app://localhost"},  {"link-1", "tessary-app://localhost"},
        {"Main", "tessary-app://localhost"},   {"", "tessary-app://localhost"},
        {"xmain", "tessary-app://localhost"},  {"link-1", "https://vault.example.com"},
        {"main", "https://vault.example.com"}, {"main", "http://localhost"},
        {"main", "tessary-app://localhost.example.com"}, {"main", ""},
    };
    for (const auto& caller : callers) {
        for (const char* command : kPageCommands) {
            EXPECT_EQ(ask(command, caller.window, caller.origin), "Command " + std::string(command) + " not allowed by ACL")
                << command << " from " << caller.window << " at " << caller.origin;
        }
    }
}

TEST(Grant, MainWindowIsRefusedEverythingElse) {
    for (const char* command :
         {"plugin:dialog|open", "plugin:dialog|message", "plugin:opener|open_url", "plugin:updater|check",
          "plugin:updater|install", "plugin:window|close", "plugin:window|hide", "plugin:window|show",
          "plugin:window|set_position", "plugin:window|set_size", "plugin:window|set_title", "plugin:window|destroy",
          "plugin:webview|set_webview_size", "Link_start", "link_start ", "plugin:app|", ""}) {
        EXPECT_EQ(ask(command), "Command " + std::string(command) + " not allowed by ACL") << command;
    }
}

TEST(Grant, ResolutionHonoursDenialsAndRefusesUnknownReferences) {
    PermissionCatalogue catalogue = permission_catalogue();
    Capability capability = default_capability();
    capability.permissions.push_back("deny-open-external");
    const AccessAuthority authority(catalogue, resolve_grant(catalogue, {capability}), std::string(kPageOrigin));
    EXPECT_EQ(authority.refusal({"open_external", "main", "main", kPageOrigin}),
              "Command open_external not allowed by ACL");
    EXPECT_EQ(authority.refusal({"link_start", "main", "main", kPageOrigin}), std::nullopt);

    for (const char* reference : {"allow-nothing", "core:nowhere:default", "dialog:default", "core:app:allow-exit"}) {
        Capability broken = default_capability();
        broken.permissions.push_back(reference);
        EXPECT_THROW(resolve_grant(catalogue, {broken}), ConfigError) << reference;
    }
}

TEST(Grant, LabelPatternsMatchWholeLabels) {
    const struct {
        const char* pattern;
        const char* label;
        bool matches;
    } cases[] = {
        {"main", "main", true},     {"main", "main2", false},  {"main", "Main", false},
        {"main", "mai", false},     {"main", "", false},       {"link-*", "link-12", true},
        {"link-*", "link", false},  {"m?in", "main", true},    {"*", "", true},
        {"*-1", "link-1", true},    {"*-1", "link-12", false},
    };
    for (const auto& c : cases) EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " " << c.label;
}

}  // namespace
