#pragma once
// Command permissions: the catalogue of permission manifests, the one capability in force, the
// grant resolved from them, and the check every page command passes before any handler sees it.

#include "error.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::config {

// The catalogue key of the program's own manifest.
inline constexpr std::string_view kAppManifest = "__app-acl__";

struct Permission {
    std::vector<std::string> allow;  // command names
    std::vector<std::string> deny;
};

struct PermissionManifest {
    // Permission references; unqualified ones name a permission of this manifest.
    std::optional<std::vector<std::string>> default_set;
    std::map<std::string, Permission, std::less<>> permissions;
};

using PermissionCatalogue = std::map<std::string, PermissionManifest, std::less<>>;

// Where a granted command may come from: only the program's own page origin is ever granted.
enum class ExecutionContext { Local };

struct Capability {
    std::string identifier;
    ExecutionContext context = ExecutionContext::Local;
    std::vector<std::string> windows;   // label patterns, matched against whole labels
    std::vector<std::string> webviews;  // label patterns
    // "manifest:identifier" names a permission or, with "default", a manifest's default set;
    // a bare identifier names one of the program's own permissions.
    std::vector<std::string> permissions;
};

struct GrantEntry {
    ExecutionContext context = ExecutionContext::Local;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;

    bool operator==(const GrantEntry&) const = default;
};

// Command key ("link_start", "plugin:window|title") to the entries that allow or deny it.
using CommandGrants = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

struct ResolvedGrant {
    CommandGrants allowed;
    CommandGrants denied;
};

struct CommandRequest {
    std::string_view command;  // command key
    std::string_view window;   // label of the asking window
    std::string_view webview;  // label of its web view
    std::string_view origin;   // origin of the page that asks, e.g. "tessary-app://localhost"
};

// The catalogue and grant together, with the origin that counts as the program's own page.
class AccessAuthority {
public:
    AccessAuthority(PermissionCatalogue catalogue, ResolvedGrant grant, std::string local_origin);

    // The refusal text when the request may not run; nothing when it may.
    std::optional<std::string> refusal(const CommandRequest& request) const;

    const PermissionCatalogue& catalogue() const { return catalogue_; }
    const ResolvedGrant& grant() const { return grant_; }

private:
    bool matches(const GrantEntry& entry, const CommandRequest& request) const;

    PermissionCatalogue catalogue_;
    ResolvedGrant grant_;
    std::string local_origin_;
};

// The framework's manifests and the program's own, 14 in all.
PermissionCatalogue permission_catalogue();

// The one capability in force, "default".
Capability default_capability();

// Expands the capability's permissions through the catalogue. Throws ConfigError when a
// reference names no manifest, permission or default set.
ResolvedGrant resolve_grant(const PermissionCatalogue& catalogue, const std::vector<Capability>& capabilities);

// Whole-label glob match: "*" stands for any run of characters, "?" for one.
bool label_matches(std::string_view pattern, std::string_view label);

std::string refusal_text(std::string_view command);

}  // namespace tessary::config
