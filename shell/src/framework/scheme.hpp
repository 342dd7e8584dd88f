#pragma once
// The page scheme "tessary-app": the page's files served from the built-in table, with their
// content type and, for a document, its completed content security policy as a header. Only
// the views the caller names may load it, and only from host "localhost" with no port; every
// other request ends as not found.

#include "page_files.hpp"

#include <functional>
#include <optional>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace tessary::framework {

inline constexpr const char* kPageScheme = "tessary-app";

struct PageScheme {
    const config::PageFiles* pages = nullptr;
    std::string policy;
    std::function<bool(WebKitWebView*)> view_allowed;
};

// Registers the scheme as secure and CORS-enabled and installs its handler. `scheme` must
// outlive the context.
void register_page_scheme(WebKitWebContext* context, PageScheme* scheme);

// The path of a page address when it may be served (host "localhost", no port, no user info).
std::optional<std::string> page_request_path(const std::string& uri);

}  // namespace tessary::framework
