#pragma once
// The built-in configuration record: everything the framework's services need to know about
// the product apart from code. Built once at start-up, never changed afterwards, so any thread
// may read it without a lock.

#include "acl.hpp"
#include "error.hpp"
#include "page_files.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::config {

inline constexpr std::string_view kProductName = "Tessary";
#ifdef TESSARY_VERSION_TEXT
inline constexpr std::string_view kVersionText = TESSARY_VERSION_TEXT;  // a test build's own version
#else
inline constexpr std::string_view kVersionText = "1.0.0-build.33";
#endif

// The identifier and the page origin are fixed forever once released: the web view's profile
// folder is named after the identifier and the page's databases belong to the origin, so
// changing either would strand every user's stored vault data.
inline constexpr std::string_view kIdentifier = "app.tessary.desktop";
inline constexpr std::string_view kPageOrigin = "tessary-app://localhost";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self' ipc: http://ipc.localhost https: http://localhost:* http://127.0.0.1:*";

// A semantic version (major.minor.patch, optional pre-release and build metadata).
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;  // dot-separated identifiers, empty when there are none
    std::string build;        // build metadata, empty when there is none
};

// Throws ConfigError when the text is not a semantic version.
Version parse_version(std::string_view text);

enum class Theme { Light, Dark };

// A window declared in advance. Sizes are logical pixels. Optional settings left unset take the
// framework's or the web view's default; settings not listed here (window effects, overflow
// prevention, parent, class name, scroll-bar style and those of other platforms) are always at
// their defaults.
struct WindowConfig {
    std::string label;
    bool create = true;
    std::string url;  // a page-file key without its leading "/"
    std::string title;
    double width = 0;
    double height = 0;
    std::optional<double> min_width, min_height;
    std::optional<double> max_width, max_height;
    std::optional<double> x, y;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool decorations = true;
    bool transparent = false;
    bool shadow = true;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool skip_taskbar = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool no_redirection_bitmap = false;
    std::optional<Theme> theme;  // unset: follow the desktop's light or dark setting
    std::optional<std::string> background_color;
    bool use_https_scheme = true;  // the page is served from a secure origin of the program's own
    bool drag_drop_enabled = true;
    bool incognito = false;  // the profile persists, and with it the page's databases
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool general_autofill_enabled = true;
    bool javascript_disabled = false;
    std::optional<bool> devtools;
    std::optional<std::string> user_agent;
    std::optional<std::string> additional_browser_args;
    std::optional<std::string> proxy_url;
    // Unset: the profile lives in the user's data folder under the identifier.
    std::optional<std::string> data_directory;
};

struct SecurityConfig {
    std::string csp;
    std::optional<std::string> dev_csp;
    std::vector<std::string> capabilities;
    bool complete_csp = true;  // hashes (and nonces) may be added when a document is served
    bool freeze_prototype = false;
    bool asset_protocol = false;  // no file access from the page through a file-serving scheme
};

struct BuildConfig {
    std::string frontend_dist;  // relative to the folder holding the configuration's source
    std::optional<std::string> dev_url;
};

struct PackageInfo {
    std::string name;
    Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct Context {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string page_origin;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    bool with_global_api = true;
    BuildConfig build;
    std::vector<std::string> bundle_icons;
    // Service name to its settings; only "updater" has any.
    std::map<std::string, nlohmann::json, std::less<>> plugins;
    PageFiles pages;
    PackageInfo package;
    AccessAuthority access;
};

// Builds the record, keeping the page-file table as the source of page files. Throws
// ConfigError when the version text does not parse or the permissions do not resolve.
Context generate_context(PageFiles pages);

// Runs on the configuration thread at start-up.
Context create_context(PageFiles pages);

}  // namespace tessary::config
