#pragma once
// Web addresses in one canonical form: the web view's own (WHATWG) reading of the text, split
// into parts by GLib. Checking one parser's reading and loading another's is how an address
// such as "http://evil.example\@localhost/" passes a host check for one host and loads another,
// so everything that checks an address and then loads or opens it goes through here.
// Call on the main thread: the web view's URL code is not meant for other threads.

#include <optional>
#include <string>
#include <string_view>

namespace tessary::framework {

struct Address {
    std::string text;  // the canonical text: what is loaded, opened or forwarded
    std::string scheme;
    std::string host;  // as the canonical form writes it (special schemes lower-case it)
    int port = -1;     // -1 when the address names none (or the scheme's default)
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    bool has_userinfo = false;
};

// An absolute address, or nothing when the text is not one.
std::optional<Address> parse_address(std::string_view text);

// "scheme://host[:port]" of an address already in canonical form; empty when it has no host.
std::string origin_of(std::string_view canonical_uri);

}  // namespace tessary::framework
