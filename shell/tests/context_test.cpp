/*
 * Pins the values of the program's configuration record, so a changed setting fails here until the
 * expected value is changed with it. Each context is built from a fixture table of page files,
 * which also supplies the script hashes that serving a page adds to the content security policy.
 * The updater test takes the public key apart by running base64, od and tr in a shell, so it needs
 * those tools. The version tests build no context and call parse_version directly.
 */
#include "context.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace tessary::config {
// Declared by hand in the namespace of its definition; moving either one alone breaks the link.
PageFiles fixture_page_files();
}

namespace {

using namespace tessary::config;
using tessary::testing::quoted;
using tessary::testing::run_command;

TEST(Context, ProductAndPackageRecords) {
    const Context context = create_context(fixture_page_files());

    EXPECT_EQ(context.product_name, "Tessary");
    EXPECT_EQ(context.version, "1.0.0-build.33");
    EXPECT_EQ(context.identifier, "app.tessary.desktop");
    EXPECT_EQ(context.page_origin, "tessary-app://localhost");

    EXPECT_EQ(context.package.name, "Tessary");
    // The version text splits at its first hyphen: 1.0.0 gives the three numbers and build.33 the
    // pre-release part. Build metadata would follow a plus sign, so it is empty in spite of the
    // word build.
    EXPECT_EQ(context.package.version.major, 1u);
    EXPECT_EQ(context.package.version.minor, 0u);
    EXPECT_EQ(context.package.version.patch, 0u);
    EXPECT_EQ(context.package.version.pre_release, "build.33");
    EXPECT_EQ(context.package.version.build, "");
    EXPECT_EQ(context.package.authors, "");
    EXPECT_EQ(context.package.description,
              "Tessary for Windows: passwords, verification codes and shared vaults, end-to-end encrypted.");
    EXPECT_EQ(context.package.package_name, "tessary");

    EXPECT_EQ(context.build.frontend_dist, "../dist");
    EXPECT_FALSE(context.build.dev_url);
    EXPECT_EQ(context.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                              "icons/128x128@2x.png", "icons/icon.png",
                                                              "icons/icon.ico"}));
    EXPECT_TRUE(context.with_global_api);
    // The page-file table handed in is the one served.
    EXPECT_TRUE(context.pages.serve("/src/vault/vault.html", context.security.csp));
}

TEST(Context, SecuritySettingsCarryThePolicyByteForByte) {
    const Context context = generate_context(fixture_page_files());
    const std::string policy =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
        "connect-src 'self' ipc: http://ipc.localhost https: http://localhost:* http://127.0.0.1:*";

    EXPECT_EQ(context.security.csp, policy);
    // Catches an edit made to the setting and to the expected text alike, which the comparison
    // above would let through, as long as the length changes.
    EXPECT_EQ(context.security.csp.size(), 190u);
    EXPECT_FALSE(context.security.dev_csp);
    EXPECT_EQ(context.security.capabilities, std::vector<std::string>{"default"});
    EXPECT_TRUE(context.security.complete_csp);
    EXPECT_FALSE(context.security.freeze_prototype);
    EXPECT_FALSE(context.security.asset_protocol);

    // The served document: the configured policy with the script hashes after 'self' in script-src.
    const auto document = context.pages.serve("/src/vault/vault.html", context.security.csp);
    std::string hashes;
    // The hashes come from the page table in its own order, so the test fixes where they stand in
    // the policy and not their values. Each brings its own leading space; with no hashes the
    // expected text equals the configured policy.
    for (const auto& source : context.pages.script_hashes()) hashes += " " + source;
    EXPECT_EQ(*document->content_security_policy,
              "default-src 'self'; script-src 'self'" + hashes +
                  "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
                  "connect-src 'self' ipc: http://ipc.localhost https: http://localhost:* http://127.0.0.1:*");
}

TEST(Context, MainWindowSizesAndFlags) {
    const Context context = generate_context(fixture_page_files());
    // Stops the test here unless there is exactly one window, since front() on an empty list is
    // undefined.
    ASSERT_EQ(context.windows.size(), 1u);
    const WindowConfig& w = context.windows.front();

    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "src/vault/vault.html");
    EXPECT_EQ(w.title, "Tessary");
    EXPECT_EQ(w.width, 1120);
    EXPECT_EQ(w.height, 740);
    EXPECT_EQ(w.min_width, 820);
    EXPECT_EQ(w.min_height, 520);
    EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y) << "no largest size, the system places it";

    // The names are only printed when a flag is wrong; nothing is looked up by them. The check
    // does not stop at a mismatch, so one run reports all the wrong flags.
    const struct {
        const char* name;
        bool actual, expected;
    } flags[] = {
        {"create", w.create, true},
        {"center", w.center, false},
        {"resizable", w.resizable, true},
        {"maximizable", w.maximizable, true},
        {"minimizable", w.minimizable, true},
        {"closable", w.closable, true},
        {"fullscreen", w.fullscreen, false},
        {"maximized", w.maximized, false},
        {"visible", w.visible, true},
        {"focus", w.focus, true},
        {"focusable", w.focusable, true},
        {"decorations", w.decorations, true},
        {"transparent", w.transparent, false},
        {"shadow", w.shadow, true},
        {"alwaysOnTop", w.always_on_top, false},
        {"alwaysOnBottom", w.always_on_bottom, false},
        {"skipTaskbar", w.skip_taskbar, false},
        {"visibleOnAllWorkspaces", w.visible_on_all_workspaces, false},
        {"contentProtected", w.content_protected, false},
        {"noRedirectionBitmap", w.no_redirection_bitmap, false},
        {"useHttpsScheme", w.use_https_scheme, true},
        {"dragDropEnabled", w.drag_drop_enabled, true},
        {"incognito", w.incognito, false},
        {"zoomHotkeysEnabled", w.zoom_hotkeys_enabled, false},
        {"browserExtensionsEnabled", w.browser_extensions_enabled, false},
        {"generalAutofillEnabled", w.general_autofill_enabled, true},
        {"javascriptDisabled", w.javascript_disabled, false},
    };
    for (const auto& flag : flags) EXPECT_EQ(flag.actual, flag.expected) << flag.name;
    EXPECT_FALSE(w.theme || w.background_color || w.devtools || w.user_agent || w.additional_browser_args ||
                 w.proxy_url || w.data_directory);
}

TEST(Context, UpdaterSettingsCarryAMinisignPublicKey) {
    const Context context = generate_context(fixture_page_files());
    ASSERT_EQ(context.plugins.size(), 1u);
    nlohmann::json updater = context.plugins.at("updater");
    const std::string pubkey = updater.at("pubkey");
    // The key is taken out and checked on its own below. What is left is compared as a whole, so
    // an added updater setting fails as well as a changed one.
    updater.erase("pubkey");
    EXPECT_EQ(updater, nlohmann::json::parse(R"({"requireSignedVersion": true, "windows": {"installMode": "passive"}})"));

    // Standard base64 of a minisign public-key file: the comment names the key id that the key
    // line carries (little-endian, after the "Ed" algorithm tag), followed by the 32-byte key.
    ASSERT_EQ(pubkey.size(), 152u);
    // printf %s adds no newline, so base64 reads the key text alone.
    const std::string file = run_command("printf %s " + quoted(pubkey) + " | base64 -d");
    // The prefix is 39 bytes; with 16 of key id, a newline and 56 of key line that makes 112,
    // which base64 rounds up to 38 groups of four characters, the 152 checked above.
    const std::string prefix = "untrusted comment: minisign public key ";
    ASSERT_TRUE(file.starts_with(prefix)) << file;
    const auto newline = file.find('\n');
    ASSERT_NE(newline, std::string::npos);
    const std::string key_id = file.substr(prefix.size(), newline - prefix.size());
    const std::string key_line = file.substr(newline + 1);
    EXPECT_EQ(key_id.size(), 16u);
    EXPECT_TRUE(std::ranges::all_of(key_id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }));
    ASSERT_EQ(key_line.size(), 56u) << file;

    // The 56 characters decode to 42 bytes: 2 of tag, 8 of key id, 32 of key. Without -v, od would
    // replace repeated rows with an asterisk and shorten the text. The digits are put in upper
    // case to match the key id in the comment.
    const std::string key = run_command("printf %s " + quoted(key_line) + " | base64 -d | od -An -v -tx1 | tr -d ' \\n' | tr a-f A-F");
    ASSERT_EQ(key.size(), 2u * 42);
    EXPECT_EQ(key.substr(0, 4), "4564");  // "Ed"
    std::string key_id_in_key;
    // Reads the id's bytes last to first, two hex digits each: byte 8 is at offset 18, byte 1 at
    // offset 4, just after the tag's four digits. Stopping at 1 also keeps the unsigned counter
    // from wrapping below zero.
    for (std::size_t byte = 8; byte >= 1; --byte) key_id_in_key += key.substr(2 + 2 * byte, 2);
    EXPECT_EQ(key_id_in_key, key_id);
}

TEST(Version, ParsesSemanticVersions) {
    // Covers the edges of the grammar: a hyphen inside the pre-release part, leading zeros in
    // build metadata, and the largest number that fits 64 bits.
    const struct {
        const char* text;
        std::uint64_t major, minor, patch;
        const char *pre, *build;
    } good[] = {
        {"1.0.0-build.33", 1, 0, 0, "build.33", ""},
        {"0.0.0", 0, 0, 0, "", ""},
        {"10.20.30-rc-1.alpha+exp.sha.5114f85", 10, 20, 30, "rc-1.alpha", "exp.sha.5114f85"},
        {"1.2.3+001", 1, 2, 3, "", "001"},
        {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, "", ""},
    };
    for (const auto& c : good) {
        const Version v = parse_version(c.text);
        EXPECT_EQ(v.major, c.major) << c.text;
        EXPECT_EQ(v.minor, c.minor) << c.text;
        EXPECT_EQ(v.patch, c.patch) << c.text;
        EXPECT_EQ(v.pre_release, c.pre) << c.text;
        EXPECT_EQ(v.build, c.build) << c.text;
    }
}

TEST(Version, RefusesTextThatIsNotASemanticVersion) {
    // Leading zeros are refused in the three numbers and in a numeric pre-release part such as
    // 033, though +001 passes above. Blanks and a final newline are not trimmed, and
    // 18446744073709551616 is one more than 64 bits hold.
    for (const char* text : {"", "1", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.00.0", "1.0.-1", "1.0.0-",
                             "1.0.0-build.033", "1.0.0-build..33", "1.0.0-build_33", "1.0.0+", "1.0.0+a..b",
                             " 1.0.0", "1.0.0 ", "18446744073709551616.0.0", "1.0.0-build.33\n"}) {
        EXPECT_THROW(parse_version(text), ConfigError) << '"' << text << '"';
    }
}

}  // namespace
