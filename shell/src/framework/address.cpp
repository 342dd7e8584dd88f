#include "address.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

namespace tessary::framework {

namespace {

// The engine's own reading of ASCII text: its canonical form, or nothing when it cannot parse
// it. The engine's request object reads its text as Latin-1 and, for text it cannot parse, gives
// the text back unchanged instead of failing. Both are met here: every byte outside ASCII is
// percent-encoded first (which the standard's parser treats exactly as the UTF-8 text it
// stands for: a host is decoded before its IDNA step, everything else would be encoded so),
// and a blank goes in front, which the parser drops from anything it can read.
std::optional<std::string> engine_canonical(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string input = " ";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            input += c;
        } else {
            input += '%';
            input += hex[byte >> 4];
            input += hex[byte & 15u];
        }
    }
    WebKitURIRequest* request = webkit_uri_request_new(input.c_str());
    const char* uri = webkit_uri_request_get_uri(request);
    std::string canonical = uri == nullptr ? std::string() : std::string(uri);
    g_object_unref(request);
    // A canonical address holds no blank or control character (they are removed or encoded),
    // so the blank put in front, still there, marks text the engine could not read.
    if (canonical.empty()) return std::nullopt;
    for (const char c : canonical) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
    }
    return canonical;
}

// The parts of a canonical address, as the standard serialises them: scheme ":", then, when an
// authority follows, "//" [userinfo "@"] host [":" port], then path, ["?" query], ["#" fragment].
// In that form "@" appears only after user info, ":" in a host only inside IPv6 brackets.
std::optional<Address> split(std::string canonical) {
    Address address;
    const auto colon = canonical.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    address.scheme = canonical.substr(0, colon);
    std::string_view rest = std::string_view(canonical).substr(colon + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto authority_end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, authority_end);
        rest.remove_prefix(authority.size());
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            address.has_userinfo = true;
            authority.remove_prefix(at + 1);
        }
        const auto bracket = authority.rfind(']');
        const auto port_colon = authority.rfind(':');
        if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
            const std::string_view digits = authority.substr(port_colon + 1);
            int port = 0;
            for (const char c : digits) {
                if (c < '0' || c > '9' || port > 65535) return std::nullopt;
                port = port * 10 + (c - '0');
            }
            if (digits.empty() || port > 65535) return std::nullopt;
            address.port = port;
            authority = authority.substr(0, port_colon);
        }
        address.host = std::string(authority);
    }
    const auto fragment_at = rest.find('#');
    if (fragment_at != std::string_view::npos) {
        address.fragment = std::string(rest.substr(fragment_at + 1));
        rest = rest.substr(0, fragment_at);
    }
    const auto query_at = rest.find('?');
    if (query_at != std::string_view::npos) {
        address.query = std::string(rest.substr(query_at + 1));
        rest = rest.substr(0, query_at);
    }
    address.path = std::string(rest);
    address.text = std::move(canonical);
    return address;
}

}  // namespace

std::optional<Address> parse_address(std::string_view text) {
    // Not UTF-8 (a NUL byte included): not an address.
    if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return std::nullopt;
    auto canonical = engine_canonical(text);
    if (!canonical) return std::nullopt;
    return split(std::move(*canonical));
}

std::string origin_of(std::string_view canonical_uri) {
    const auto address = split(std::string(canonical_uri));
    if (!address || address->host.empty()) return {};
    std::string origin = address->scheme + "://" + address->host;
    if (address->port >= 0) origin += ":" + std::to_string(address->port);
    return origin;
}

}  // namespace tessary::framework
