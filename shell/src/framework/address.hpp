#pragma once
// Web addresses in one canonical form: the web view's own (WHATWG) reading of the text. Checking
// one parser's reading and loading another's is how an address such as
// "http://evil.example\@localhost/" passes a host check for one host and loads another, so
// everything that checks an address and then loads or opens it goes through here, and the parts
// are read off the canonical text itself, never re-parsed by another library.
// Call on the main thread: the web view's URL code is not meant for other threads.

#include <optional>
#include <string>
#include <string_view>

namespace tessary::framework {

struct Address {
    std::string text;  // the canonical text: what is loaded, opened or forwarded (ASCII only)
    std::string scheme;
    std::string host;  // as the canonical form writes it (special schemes lower-case it; others
                       // keep case and percent escapes, so "%6Cink" is not "link")
    int port = -1;     // -1 when the address names none (or the scheme's default)
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    bool has_userinfo = false;
};

// An absolute address, or nothing when the text is not valid UTF-8 or the engine cannot parse
// it. The text is read as UTF-8: a host becomes its IDNA form, anything else outside ASCII is
// percent-encoded once.
std::optional<Address> parse_address(std::string_view text);

// "scheme://host[:port]" of an address already in canonical form; empty when it has no host.
std::string origin_of(std::string_view canonical_uri);

}  // namespace tessary::framework
