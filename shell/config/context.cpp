/*
 * Assembles the configuration record from compile-time values and the page files handed in. Two
 * parts are checked on the way, the version text by parse_version and the permissions by
 * resolve_grant; if either throws, no record comes into being. The access check is built from the
 * same page origin as the record itself.
 */
#include "context.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#ifndef TESSARY_UPDATER_PUBKEY
#error "TESSARY_UPDATER_PUBKEY must be set by the build"
#endif
#ifndef TESSARY_UPDATER_EXTRA_CA
#error "TESSARY_UPDATER_EXTRA_CA must be set by the build (empty in the product)"
#endif

namespace tessary::config {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Plain ASCII ranges, so the locale has no say and bytes outside ASCII are rejected.
bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Must not return: the callers carry on after it as if their check had passed.
[[noreturn]] void bad_version(std::string_view text, std::string_view why) {
    throw ConfigError("version \"" + std::string(text) + "\" is not a semantic version: " + std::string(why));
}

// Takes digits only, without sign or spaces; whole serves just the error message. "0" passes, "01"
// does not.
std::uint64_t parse_number(std::string_view whole, std::string_view part) {
    if (part.empty() || !std::ranges::all_of(part, is_digit)) bad_version(whole, "a version number is not a number");
    if (part.size() > 1 && part.front() == '0') bad_version(whole, "a version number has a leading zero");
    std::uint64_t value = 0;
    for (const char c : part) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161 a next digit of 5 gives exactly the 64-bit maximum and passes, while
        // 6 is rejected.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) bad_version(whole, "a number is too large");
        value = value * 10 + digit;
    }
    return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric pre-release identifiers may not
// have leading zeros, build metadata identifiers may.
void check_identifiers(std::string_view whole, std::string_view part, bool numeric_without_leading_zero) {
    std::size_t start = 0;
    while (true) {
        // The last identifier has no dot after it, so min turns "not found" into the end of the
        // text. A doubled or trailing dot yields an empty identifier, which is rejected.
        const std::size_t dot = std::min(part.find('.', start), part.size());
        const std::string_view id = part.substr(start, dot - start);
        if (id.empty() || !std::ranges::all_of(id, is_identifier_char)) bad_version(whole, "an identifier is malformed");
        if (numeric_without_leading_zero && id.size() > 1 && id.front() == '0' && std::ranges::all_of(id, is_digit)) {
            bad_version(whole, "a numeric identifier has a leading zero");
        }
        if (dot == part.size()) return;
        start = dot + 1;
    }
}

// Fields not set here keep the defaults of WindowConfig. The label has to match the window pattern
// of the default capability.
WindowConfig main_window() {
    WindowConfig window;
    window.label = "main";
    window.create = true;
    window.url = "src/vault/vault.html";
    window.title = std::string(kProductName);
    window.width = 1120;
    window.height = 740;
    window.min_width = 820;
    window.min_height = 520;
    return window;
}

}  // namespace

// Cuts the text from the back: build metadata, then pre-release, then the three numbers. The plus
// goes first because metadata may contain hyphens, as in "1.0.0+a-b", which has no pre-release.
Version parse_version(std::string_view text) {
    Version version;
    std::string_view rest = text;
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = std::string(rest.substr(plus + 1));
        check_identifiers(text, version.build, false);
        rest = rest.substr(0, plus);
    }
    // The first hyphen is the separator; later ones belong to the pre-release. "1.0.0-build.33"
    // leaves "1.0.0" and the pre-release "build.33".
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(rest.substr(dash + 1));
        check_identifiers(text, version.pre_release, true);
        rest = rest.substr(0, dash);
    }
    const auto first = rest.find('.');
    // A missing first dot makes this "not found" as well, so one test covers both.
    const auto second = first == std::string_view::npos ? first : rest.find('.', first + 1);
    if (second == std::string_view::npos) bad_version(text, "it needs major, minor and patch numbers");
    version.major = parse_number(text, rest.substr(0, first));
    version.minor = parse_number(text, rest.substr(first + 1, second - first - 1));
    version.patch = parse_number(text, rest.substr(second + 1));
    return version;
}

Context generate_context(PageFiles pages) {
    // Filled by position, so reordering the flags in SecurityConfig would swap their meaning
    // without a compile error.
    SecurityConfig security{std::string(kContentSecurityPolicy), std::nullopt, {"default"}, true, false, false};

    std::map<std::string, nlohmann::json, std::less<>> plugins;
    plugins.emplace("updater", nlohmann::json{
                                   {"pubkey", TESSARY_UPDATER_PUBKEY},
                                   {"requireSignedVersion", true},
                                   {"windows", {{"installMode", "passive"}}},
                               });
    // Only a test build names an authority of its own; the product trusts the system's alone.
    if (constexpr std::string_view extra_ca = TESSARY_UPDATER_EXTRA_CA; !extra_ca.empty())
        plugins["updater"]["extraCa"] = std::string(extra_ca);

    PackageInfo package{
        std::string(kProductName),
        parse_version(kVersionText),
        "",
        "Tessary for Windows: passwords, verification codes and shared vaults, end-to-end encrypted.",
        "tessary",
    };

    PermissionCatalogue catalogue = permission_catalogue();
    // Must run before the catalogue is moved into the record below.
    ResolvedGrant grant = resolve_grant(catalogue, {default_capability()});

    return Context{
        std::string(kProductName),
        std::string(kVersionText),
        std::string(kIdentifier),
        std::string(kPageOrigin),
        {main_window()},
        std::move(security),
        true,
        BuildConfig{"../dist", std::nullopt},
        {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png", "icons/icon.ico"},
        std::move(plugins),
        std::move(pages),
        std::move(package),
        AccessAuthority(std::move(catalogue), std::move(grant), std::string(kPageOrigin)),
    };
}

Context create_context(PageFiles pages) { return generate_context(std::move(pages)); }

}  // namespace tessary::config
