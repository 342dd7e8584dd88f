/*
 * Sends one event into the page as a call of kEventDeliveryBody, with the name and the dumped JSON
 * as string arguments. No callback is given, so a failure in the page goes unreported here. dump()
 * throws on invalid UTF-8.
 */
#include "events.hpp"

#include <webkit2/webkit2.h>

#include <string>

namespace tessary::framework {

void deliver_event(WebKitWebView* view, std::string_view event, const nlohmann::json& payload) {
    const std::string name(event);
    const std::string text = payload.dump();
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(text.c_str()));
    webkit_web_view_call_async_javascript_function(view, kEventDeliveryBody, -1, g_variant_builder_end(&arguments),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace tessary::framework
