#include "opener.hpp"

#include <gio/gio.h>

namespace tessary::framework {

std::optional<std::string> open_with_default_handler(const std::string& canonical_uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(canonical_uri.c_str(), nullptr, &error)) return std::nullopt;
    // GLib's message may repeat the address; the page shows none of this, but keep it out anyway.
    std::string text = "The address could not be opened in the default browser.";
    if (error != nullptr && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_NOT_SUPPORTED) {
        text = "No default browser is set up.";
    }
    g_clear_error(&error);
    return text;
}

}  // namespace tessary::framework
