/*
 * Builds the two HTML pages the sign-in window shows in place of the server's: one while the
 * address is loading, one when loading failed. Both wrap a short body in the same shell, which
 * carries its style inline and whose policy lets nothing else load. An address enters as a full
 * URI; the text shows only its host and port, while the retry link keeps all of it. The code holds
 * no state, so the pages can be built in any order.
 */
#include "sign_in_pages.hpp"

#include "framework/address.hpp"

#include <cstdio>
#include <string_view>

namespace tessary {

namespace {

using framework::LoadFailureKind;

// Works in one pass over the input, so an ampersand it has just written is not escaped again.
// Bytes outside these five characters pass unchanged, which keeps multi-byte UTF-8 whole. Both
// quotes are covered because the result also goes inside a quoted attribute.
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string_view reason(LoadFailureKind kind) {
    switch (kind) {
    case LoadFailureKind::UnknownHost:
        // A hex escape takes in every hex digit that follows, so the character after one must not
        // be 0-9 or a-f; here they are "S" and a space.
        return "No server by that name could be found. Check the server's address under \xE2\x80\x9CServer\xE2\x80\x9D "
               "on Tessary's sign-in screen, and that this computer is online.";
    case LoadFailureKind::Refused:
        return "The server refused the connection. It may not be running, or the address may name the wrong port.";
    case LoadFailureKind::Unreachable:
        return "This computer can't reach the network. Check its connection.";
    case LoadFailureKind::TimedOut:
        return "The server didn't answer in time.";
    case LoadFailureKind::Tls:
        return "The server's identity couldn't be checked, so Tessary didn't open its page. Its certificate may be "
               "wrong or out of date, or something between you and the server is in the way.";
    case LoadFailureKind::Other:
        break;
    }
    // Reached for Other, and for a value that matches no case. The view returned outlives the
    // call, since each text is a literal.
    return "The sign-in page couldn't be loaded.";
}

// "host" or "host:port", as the address names it; never the rest, whose query carries the
// sign-in's state.
std::string host_of(const std::string& uri) {
    const auto address = framework::parse_address(uri);
    // The fallback has to read well within both pages' sentences, as in "Waiting for the server to
    // answer".
    if (!address || address->host.empty()) return "the server";
    // A negative port means the address named none: port 8443 adds ":8443", -1 adds nothing.
    return address->port < 0 ? address->host : address->host + ":" + std::to_string(address->port);
}

constexpr std::string_view kStyle = R"(
:root { color-scheme: light dark; --bg: #fff; --text: #111; --muted: #4d4d4d; --accent: #111; --accent-text: #fff; }
@media (prefers-color-scheme: dark) { :root { --bg: #111; --text: #f2f2f2; --muted: #b3b3b3; --accent: #f2f2f2; --accent-text: #111; } }
html { height: 100%; }
body { display: flex; align-items: center; justify-content: center; min-height: 100%; margin: 0; padding: 24px;
  box-sizing: border-box; background: var(--bg); color: var(--text);
  font: 15px/1.5 -apple-system, BlinkMacSystemFont, "Inter", "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
main { max-width: 360px; }
h1 { margin: 0 0 12px; font-size: 1.25rem; }
p { margin: 0 0 12px; color: var(--muted); }
.host { color: var(--text); font-weight: 600; overflow-wrap: anywhere; }
a.button { display: inline-block; margin-top: 8px; padding: 9px 16px; border-radius: 8px; background: var(--accent);
  color: var(--accent-text); font-weight: 600; text-decoration: none; }
a.button:focus-visible { outline: 3px solid #888; outline-offset: 2px; }
)";

// One page of the window's own around `body` (markup made here, every outside text escaped).
std::string own_page(const std::string& body) {
    std::string page;
    page += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">";
    // Nothing but this page's own style: no script, no request of any kind.
    page += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">";
    page += "<title>Sign in to Tessary</title><style>";
    page += kStyle;
    page += "</style></head><body><main>";
    page += body;
    page += "</main></body></html>";
    return page;
}

}  // namespace

std::string sign_in_loading_page(const std::string& uri) {
    return own_page("<h1>Opening the sign-in page\xE2\x80\xA6</h1><p>Waiting for <span class=\"host\">" +
                    escape_html(host_of(uri)) + "</span> to answer.</p>");
}

std::string sign_in_failure_page(const framework::LoadFailure& failure) {
    // The link needs the whole address, query included, to repeat the same request.
    return own_page("<h1>Tessary couldn't open the sign-in page</h1><p>It tried <span class=\"host\">" +
                    escape_html(host_of(failure.uri)) + "</span>.</p><p>" + escape_html(reason(failure.kind)) +
                    "</p><a class=\"button\" href=\"" + escape_html(failure.uri) + "\">Try again</a>");
}

std::string sign_in_load_failed(const framework::LoadFailure& failure) {
    // Only the host is logged, so the query stays out of standard error.
    std::fprintf(stderr, "the sign-in page did not load from %s: %s\n", host_of(failure.uri).c_str(),
                 failure.detail.c_str());
    return sign_in_failure_page(failure);
}

}  // namespace tessary
