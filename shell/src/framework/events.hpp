#pragma once
// Native-to-page events: the event's name and its JSON payload go to the page's bridge as
// arguments of a function call, never spliced into script text.

#include <nlohmann/json.hpp>

#include <string_view>

typedef struct _WebKitWebView WebKitWebView;

namespace tessary::framework {

// The function body the bridge answers to; `name` and `payload` (JSON text) are its arguments.
inline constexpr const char* kEventDeliveryBody =
    "const deliver = window.__TESSARY_EVENTS__;\n"
    "if (typeof deliver === 'function') deliver(name, payload);";

void deliver_event(WebKitWebView* view, std::string_view event, const nlohmann::json& payload);

}  // namespace tessary::framework
