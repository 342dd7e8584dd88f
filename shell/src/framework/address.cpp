#include "address.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace tessary::framework {

namespace {

struct UriDeleter {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

UriPtr split(std::string_view text) {
    const std::string copy(text);
    return UriPtr(g_uri_parse(copy.c_str(), G_URI_FLAGS_ENCODED, nullptr));
}

std::string text_or_empty(const char* text) { return text == nullptr ? std::string() : std::string(text); }

}  // namespace

std::optional<Address> parse_address(std::string_view text) {
    const std::string input(text);
    if (input.find('\0') != std::string::npos) return std::nullopt;
    WebKitURIRequest* request = webkit_uri_request_new(input.c_str());
    const std::string canonical = text_or_empty(webkit_uri_request_get_uri(request));
    g_object_unref(request);
    // The web view gives back an address it cannot read unchanged instead of failing. A
    // canonical address never holds a space or a control character (they are removed or
    // percent-encoded), and it always has a scheme, which GLib's split checks below.
    if (canonical.empty()) return std::nullopt;
    for (const char c : canonical) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    }

    const UriPtr uri = split(canonical);
    if (!uri) return std::nullopt;
    Address address;
    address.text = canonical;
    address.scheme = text_or_empty(g_uri_get_scheme(uri.get()));
    address.host = text_or_empty(g_uri_get_host(uri.get()));
    address.port = g_uri_get_port(uri.get());
    address.path = text_or_empty(g_uri_get_path(uri.get()));
    if (const char* query = g_uri_get_query(uri.get())) address.query = query;
    if (const char* fragment = g_uri_get_fragment(uri.get())) address.fragment = fragment;
    address.has_userinfo = g_uri_get_userinfo(uri.get()) != nullptr;
    return address;
}

std::string origin_of(std::string_view canonical_uri) {
    const UriPtr uri = split(canonical_uri);
    if (!uri || g_uri_get_host(uri.get()) == nullptr || *g_uri_get_host(uri.get()) == '\0') return {};
    std::string origin = std::string(g_uri_get_scheme(uri.get())) + "://" + g_uri_get_host(uri.get());
    if (const int port = g_uri_get_port(uri.get()); port >= 0) origin += ":" + std::to_string(port);
    return origin;
}

}  // namespace tessary::framework
