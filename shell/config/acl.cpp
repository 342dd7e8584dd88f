/*
 * Decides which commands a page may run. resolve_grant expands the capabilities through the
 * catalogue into two maps from command key to entries, one for allowances and one for denials, and
 * AccessAuthority answers each request from those maps alone. The keys made during expansion must
 * be spelt exactly like the command in a request, or the lookup finds nothing and the request is
 * refused. A reference that cannot be resolved throws ConfigError instead of being skipped.
 */
#include "acl.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace tessary::config {

namespace {

// Underscores in the command become hyphens and the prefix is kept as it is: "allow-" with
// "link_start" gives "allow-link-start". The catalogue and the default capability both build their
// identifiers here, which keeps the two in step.
std::string permission_id(std::string_view prefix, std::string_view command) {
    std::string id(prefix);
    for (const char c : command) id.push_back(c == '_' ? '-' : c);
    return id;
}

// A framework family whose default set allows each of `defaults`, one permission per command.
// Its permissions outside the default set are never granted, so they are not carried.
PermissionManifest family(std::initializer_list<std::string_view> defaults) {
    PermissionManifest manifest;
    // Makes the default set present though still empty; expand treats an absent set as an error.
    manifest.default_set.emplace();
    for (const std::string_view command : defaults) {
        std::string id = permission_id("allow-", command);
        // The set takes its copy before emplace below moves the string away.
        manifest.default_set->push_back(id);
        manifest.permissions.emplace(std::move(id), Permission{{std::string(command)}, {}});
    }
    return manifest;
}

// Feeds both the program's manifest and the default capability, so a name added here is defined
// and granted in one step. A program command left out has no entry in the grant and is refused.
constexpr std::string_view kProgramCommands[] = {
    "check_for_updates", "hello_available", "hello_forget", "hello_sign", "link_start", "open_external",
};

// The program's own commands keep their bare name. Others lose a leading "core:" and gain the
// plugin form, so "core:window" with "title" gives "plugin:window|title".
std::string command_key(std::string_view manifest, std::string_view command) {
    if (manifest == kAppManifest) return std::string(command);
    std::string_view family_name = manifest;
    if (family_name.starts_with("core:")) family_name.remove_prefix(5);
    return "plugin:" + std::string(family_name) + "|" + std::string(command);
}

// A command reached twice under equal entries, say by name and through a default set, is stored
// once. Entries that differ in context or label patterns stand side by side, and a match on one of
// them is enough.
void add_entry(CommandGrants& grants, std::string key, const GrantEntry& entry) {
    auto& entries = grants[std::move(key)];
    if (std::ranges::find(entries, entry) == entries.end()) entries.push_back(entry);
}

// Follows one reference down to its commands, recursing through default sets while the entry is
// passed on unchanged. "core:default" leads to "core:window:default", then to the bare
// "allow-title", which files the entry under "plugin:window|title". The recursion ends because no
// default set in the catalogue leads back to itself; new sets must keep to that.
void expand(const PermissionCatalogue& catalogue, std::string_view current_manifest, std::string_view reference,
            const GrantEntry& entry, ResolvedGrant& out) {
    std::string_view manifest_key = current_manifest;
    std::string_view identifier = reference;
    // Splits at the last colon because manifest names contain colons themselves:
    // "core:window:default" must give "core:window" and "default". Without a colon the reference
    // stays in the current manifest.
    if (const auto colon = reference.rfind(':'); colon != std::string_view::npos) {
        manifest_key = reference.substr(0, colon);
        identifier = reference.substr(colon + 1);
    }
    const auto manifest = catalogue.find(manifest_key);
    if (manifest == catalogue.end()) {
        throw ConfigError("permission " + std::string(reference) + " names no known manifest");
    }
    if (identifier == "default") {
        if (!manifest->second.default_set) {
            throw ConfigError("permission manifest " + std::string(manifest_key) + " has no default set");
        }
        // Inner references are read against the manifest just found, not the caller's, so the same
        // bare identifier can exist in several manifests.
        for (const std::string& inner : *manifest->second.default_set) {
            expand(catalogue, manifest_key, inner, entry, out);
        }
        return;
    }
    const auto permission = manifest->second.permissions.find(identifier);
    if (permission == manifest->second.permissions.end()) {
        throw ConfigError("permission " + std::string(reference) + " is not in manifest " + std::string(manifest_key));
    }
    for (const std::string& command : permission->second.allow) {
        add_entry(out.allowed, command_key(manifest_key, command), entry);
    }
    // Denials go into a map of their own because refusal lets them override allowances.
    for (const std::string& command : permission->second.deny) {
        add_entry(out.denied, command_key(manifest_key, command), entry);
    }
}

}  // namespace

PermissionCatalogue permission_catalogue() {
    PermissionCatalogue catalogue;

    // This manifest gets no default set, so a bare "default" in a capability throws; the program's
    // commands have to be granted one by one.
    PermissionManifest app;
    for (const std::string_view command : kProgramCommands) {
        app.permissions.emplace(permission_id("allow-", command), Permission{{std::string(command)}, {}});
        app.permissions.emplace(permission_id("deny-", command), Permission{{}, {std::string(command)}});
    }
    catalogue.emplace(kAppManifest, std::move(app));

    // Holds no permissions itself, only references to other manifests. Each must equal a key added
    // below, or resolving "core:default" throws.
    PermissionManifest core;
    core.default_set = std::vector<std::string>{
        "core:path:default",    "core:event:default",     "core:window:default",
        "core:webview:default", "core:app:default",       "core:image:default",
        "core:resources:default", "core:menu:default",    "core:tray:default",
    };
    catalogue.emplace("core", std::move(core));

    catalogue.emplace("core:app", family({"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                                          "supports_multiple_windows", "toolkit_version", "version"}));
    catalogue.emplace("core:event", family({"emit", "emit_to", "listen", "unlisten"}));
    catalogue.emplace("core:image", family({"from_bytes", "from_path", "new", "rgba", "size"}));
    catalogue.emplace("core:menu",
                      family({"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                              "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                              "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                              "set_checked", "set_enabled", "set_icon", "set_text", "text"}));
    catalogue.emplace("core:path", family({"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                                           "resolve", "resolve_directory"}));
    catalogue.emplace("core:resources", family({"close"}));
    catalogue.emplace("core:tray", family({"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                                           "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                                           "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}));
    catalogue.emplace("core:webview",
                      family({"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}));
    // Read-only apart from the maximise toggle: nothing here moves, resizes, shows, hides,
    // closes or retitles a window.
    catalogue.emplace("core:window",
                      family({"activity_name", "available_monitors", "current_monitor", "cursor_position",
                              "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                              "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                              "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                              "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                              "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}));
    // The page reaches dialogs, the browser and updates only through the program's own
    // commands; these services grant the page nothing, so their manifests stay empty.
    catalogue.emplace("dialog", PermissionManifest{});
    catalogue.emplace("opener", PermissionManifest{});
    catalogue.emplace("updater", PermissionManifest{});
    return catalogue;
}

// The window pattern must match the label given to the main window in the configuration record, or
// its commands are all refused. The web view list is empty, so matching rests on the window label
// alone.
Capability default_capability() {
    Capability capability{"default", ExecutionContext::Local, {"main"}, {}, {"core:default"}};
    for (const std::string_view command : kProgramCommands) {
        capability.permissions.push_back(permission_id("allow-", command));
    }
    return capability;
}

// Bare references start out in the program's manifest. If expand throws, the partly filled grant
// is dropped with the exception and the caller gets none of it.
ResolvedGrant resolve_grant(const PermissionCatalogue& catalogue, const std::vector<Capability>& capabilities) {
    ResolvedGrant grant;
    for (const Capability& capability : capabilities) {
        const GrantEntry entry{capability.context, capability.windows, capability.webviews};
        for (const std::string& reference : capability.permissions) {
            expand(catalogue, kAppManifest, reference, entry, grant);
        }
    }
    return grant;
}

// Matches greedily and remembers only the latest star. For "ma*n" against "main", the star first
// stands for nothing, "n" fails against "i", the star then takes the "i" and "n" matches. An empty
// pattern matches only an empty label.
bool label_matches(std::string_view pattern, std::string_view label) {
    std::size_t p = 0, l = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = l;
        } else if (star != std::string_view::npos) {
            // Back to just after the star, which now covers one more character of the label.
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Pattern left over after trailing stars means the label was too short, as with "main?"
    // against "main".
    return p == pattern.size();
}

std::string refusal_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

AccessAuthority::AccessAuthority(PermissionCatalogue catalogue, ResolvedGrant grant, std::string local_origin)
    : catalogue_(std::move(catalogue)), grant_(std::move(grant)), local_origin_(std::move(local_origin)) {}

// The origin is compared as a whole string, so even a trailing slash makes it differ. After that
// one matching window or web view pattern suffices; an entry with both lists empty matches
// nothing.
bool AccessAuthority::matches(const GrantEntry& entry, const CommandRequest& request) const {
    if (entry.context == ExecutionContext::Local && request.origin != local_origin_) return false;
    const auto window = [&](const std::string& pattern) { return label_matches(pattern, request.window); };
    const auto webview = [&](const std::string& pattern) { return label_matches(pattern, request.webview); };
    return std::ranges::any_of(entry.windows, window) || std::ranges::any_of(entry.webviews, webview);
}

// A matching denial wins over any allowance, and a command without a matching allowance is
// refused, which covers unknown names too. A denial whose windows or origin do not fit the request
// has no effect on it.
std::optional<std::string> AccessAuthority::refusal(const CommandRequest& request) const {
    const auto any_match = [&](const CommandGrants& grants) {
        const auto it = grants.find(request.command);
        return it != grants.end() &&
               std::ranges::any_of(it->second, [&](const GrantEntry& entry) { return matches(entry, request); });
    };
    if (any_match(grant_.denied) || !any_match(grant_.allowed)) return refusal_text(request.command);
    return std::nullopt;
}

}  // namespace tessary::config
