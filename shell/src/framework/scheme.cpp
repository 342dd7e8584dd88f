/*
 * Answers page requests out of memory instead of the network. For each request the handler turns
 * the address into a path, asks whether the view may load it, fetches the file from the page table
 * with the policy, and hands WebKit a stream with headers. A refusal at any of these steps ends in
 * the same not-found error. Registration ties the handler to one web context and passes it the
 * shared settings by pointer.
 */
#include "scheme.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace tessary::framework {

// The path stays percent-encoded, so localhost with /a%20b gives "/a%20b", while localhost:80
// gives nothing.
std::optional<std::string> page_request_path(const std::string& uri) {
    GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (parsed == nullptr) return std::nullopt;
    std::optional<std::string> path;
    const char* host = g_uri_get_host(parsed);
    if (g_strcmp0(g_uri_get_scheme(parsed), kPageScheme) == 0 && g_strcmp0(host, "localhost") == 0 &&
        g_uri_get_port(parsed) == -1 && g_uri_get_userinfo(parsed) == nullptr) {
        // The path belongs to the parsed address, so it is copied into the string before the unref
        // below.
        path = g_uri_get_path(parsed);
    }
    g_uri_unref(parsed);
    return path;
}

namespace {

void finish_not_found(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto* scheme = static_cast<PageScheme*>(data);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const auto path = page_request_path(webkit_uri_scheme_request_get_uri(request));
    // The view is tested for null before the callback sees it, and view_allowed must hold a
    // function by the time requests arrive.
    if (view == nullptr || !path || !scheme->view_allowed(view)) {
        finish_not_found(request);
        return;
    }
    std::optional<config::PageResponse> response;
    try {
        response = scheme->pages->serve(*path, scheme->policy);
    } catch (const std::exception&) {
        response.reset();  // a damaged table entry is served as nothing at all
    }
    if (!response) {
        finish_not_found(request);
        return;
    }
    // WebKit may read the stream after this handler returns, so the body moves to the heap and is
    // deleted when the last reference to the bytes goes.
    auto* body = new std::string(std::move(response->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(answer, 200, "OK");
    webkit_uri_scheme_response_set_content_type(answer, response->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
    if (response->content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy", response->content_security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, answer);
    // These drop only the handler's own references; the answer keeps the stream, and the stream
    // keeps the bytes.
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, PageScheme* scheme) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
    // No destroy function is given, so the context never frees `scheme`.
    webkit_web_context_register_uri_scheme(context, kPageScheme, serve, scheme, nullptr);
}

}  // namespace tessary::framework
