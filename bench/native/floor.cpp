// The floor of the desktop benchmark: the smallest WebKitGTK program set up the way Tessary
// sets up its web view. One window, one web view, one small page served from a custom scheme,
// nothing else (no application object, no bus, no tray, no bridge). Whatever Tessary costs
// beyond this program is the program's own; what this program costs is the engine's.
// Built for the benchmarks only; never installed or shipped.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

// About 300 bytes, one screen of text on a coloured background, no script.
constexpr char kPage[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Floor</title>"
    "<style>body{margin:0;font:15px sans-serif;background:#f4f5f7;color:#1f2430}"
    "main{margin:120px auto;width:360px;padding:24px;background:#fff}</style>"
    "</head><body><main><h1>Floor</h1><p>One web view, one page.</p></main></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    // The same profile folders, cache model, scheme registration and view settings as the
    // program's web view, so that the two differ only in what Tessary does on top.
    const char* home = g_get_user_data_dir();
    const char* cache = g_get_user_cache_dir();
    gchar* data_dir = g_build_filename(home, "webview-floor", nullptr);
    gchar* cache_dir = g_build_filename(cache, "webview-floor", nullptr);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    g_free(data_dir);
    g_free(cache_dir);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "floor");
    webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    g_object_unref(settings);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 1120, 740);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    g_object_unref(context);
    return 0;
}
