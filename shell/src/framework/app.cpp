#include "app.hpp"

#include "address.hpp"
#include "bridge.hpp"
#include "engine.hpp"
#include "events.hpp"
#include "opener.hpp"
#include "profile.hpp"
#include "scheme.hpp"
#include "single_instance.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <utility>

namespace tessary::framework {

using nlohmann::json;

AppBuilder& AppBuilder::single_instance(SecondInstanceHandler handler) {
    second_instance_ = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::opener() {
    opener_ = true;
    return *this;
}
AppBuilder& AppBuilder::dialogs() {
    dialogs_ = true;
    return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
    command_handler_ = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
    window_event_handler_ = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::setup(SetupHandler handler) {
    setup_ = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::on_end(EndHandler handler) {
    end_ = std::move(handler);
    return *this;
}

namespace {

#ifdef TESSARY_AUTOMATION
bool automation_accepted = false;
#endif

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

WebKitSettings* view_settings(bool page) {
    WebKitSettings* settings = webkit_settings_new();
    // Page scripts may log anything, answers and payloads included: nothing goes to stdout.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, page ? TRUE : FALSE);
    return settings;
}

std::string view_uri(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri == nullptr ? std::string() : std::string(uri);
}

std::string request_uri(WebKitPolicyDecision* decision) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri == nullptr ? std::string() : std::string(uri);
}

// What kept an address from loading; nothing for a load the view itself ended (a refused
// navigation, a stop, a download), which says nothing about the address. Every other failure
// counts, the engine's own internal errors included: the window is never left on a page that
// waits for a load that has already ended.
std::optional<LoadFailureKind> load_failure_kind(const GError* error) {
    if (error->domain == G_RESOLVER_ERROR) return LoadFailureKind::UnknownHost;
    if (error->domain == G_TLS_ERROR) return LoadFailureKind::Tls;
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        case G_IO_ERROR_CONNECTION_REFUSED: return LoadFailureKind::Refused;
        case G_IO_ERROR_NETWORK_UNREACHABLE:
        case G_IO_ERROR_HOST_UNREACHABLE: return LoadFailureKind::Unreachable;
        case G_IO_ERROR_TIMED_OUT: return LoadFailureKind::TimedOut;
        case G_IO_ERROR_CANCELLED: return std::nullopt;
        default: return LoadFailureKind::Other;
        }
    }
    if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) return std::nullopt;
    if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
        error->domain == WEBKIT_DOWNLOAD_ERROR) {
        return std::nullopt;
    }
    return LoadFailureKind::Other;
}

}  // namespace

#ifdef TESSARY_AUTOMATION
void accept_automation() { automation_accepted = true; }
#endif

class GtkApp final : public AppHandle, public WindowService, public ViewAccess, public App {
public:
    GtkApp(AppBuilder builder, config::Context context)
        : builder_(std::move(builder)),
          context_(std::move(context)),
          runtime_(Runtime::glib_main_poster()),
          channel_(context_.access, context_.version, builder_.command_handler_) {
        for (const auto& install : builder_.state_) install(*this);
        try {
            profile_ = private_profile_folders(context_.identifier);
        } catch (const std::exception& error) {
            throw BuildError(error.what());
        }
        load_default_icon();
        // The path is read now: an update replaces the file, and /proc/self/exe would then
        // still lead to the old, deleted program.
        if (gchar* path = g_file_read_link("/proc/self/exe", nullptr)) {
            executable_ = path;
            g_free(path);
        }

        GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
        // The connection stays open until the application is gone: the registration below
        // uses the same one (the session bus connection is shared) instead of opening its own.
        session_bus_ = session_bus();
        if (session_bus_ == nullptr) {
            // Without a bus GApplication would quietly make every start a primary instance.
            flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
            try {
                auto lock = acquire_instance_lock(private_dir(context_.identifier), [this] { second_start(); });
                if (!lock) {
                    secondary_ = true;
                    return;
                }
                instance_lock_ = std::move(*lock);
            } catch (const std::exception& error) {
                throw BuildError(error.what());
            }
        }
        gtk_app_ = gtk_application_new(context_.identifier.c_str(), flags);
        g_signal_connect(gtk_app_, "startup", G_CALLBACK(on_startup), this);
        g_signal_connect(gtk_app_, "command-line", G_CALLBACK(on_command_line), this);
    }

    ~GtkApp() override {
        runtime_.end();
        destroy_windows();
        if (web_context_ != nullptr) g_object_unref(web_context_);
        if (gtk_app_ != nullptr) g_object_unref(gtk_app_);
        if (session_bus_ != nullptr) g_object_unref(session_bus_);
    }

    // ---- App
    int run() override {
        if (secondary_) return 0;
        const int status = g_application_run(G_APPLICATION(gtk_app_), 0, nullptr);
        // Nothing reaches the event loop any more: what other threads still send is dropped.
        runtime_.end();
        if (builder_.end_) builder_.end_();
        destroy_windows();
        if (restart_) {
            char* const args[] = {executable_.data(), nullptr};
            ::execv(executable_.c_str(), args);
            std::fputs("error while running Tessary: the restart failed\n", stderr);
            return 1;
        }
        return exit_code_ ? *exit_code_ : status;
    }

    // ---- AppHandle
    const config::Context& context() const override { return context_; }
    Runtime& runtime() override { return runtime_; }
    WindowService& windows() override { return *this; }

    bool emit_to(std::string_view label, std::string_view event, const json& payload) override {
        WindowEntry* entry = find(label);
        // Events go to the page views only, while they show the page origin, and only for
        // names the page listens for.
        if (entry == nullptr || !entry->listeners) return false;
        if (origin_of(view_uri(entry->view)) != context_.page_origin) return false;
        if (!entry->listeners->listens(event)) return false;
        deliver_event(entry->view, event, payload);
        return true;
    }

    std::optional<std::string> open_uri(const std::string& canonical_uri) override {
        return open_with_default_handler(canonical_uri);
    }

    void message_dialog(const MessageDialog& dialog, DialogAnswer on_answer) override {
        WindowEntry* main = find("main");
        show_message_dialog(main != nullptr ? main->window : nullptr, dialog, std::move(on_answer));
    }

    std::optional<std::string> build_tray(TrayIconSpec spec) override {
        try {
            tray_ = make_tray_icon(std::move(spec), private_dir(context_.identifier));
            return std::nullopt;
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    }

    std::optional<std::string> default_icon_png() const override { return icon_png_; }

    void exit(int code) override {
        if (!exit_code_) exit_code_ = code;
        destroy_windows();
        tray_.reset();
        if (gtk_app_ != nullptr) g_application_quit(G_APPLICATION(gtk_app_));
    }

    void restart() override {
        restart_ = true;
        exit(0);
    }

    WebKitWebView* web_view(std::string_view label) override {
        WindowEntry* entry = find(label);
        return entry == nullptr ? nullptr : entry->view;
    }

    // ---- WindowService
    bool exists(std::string_view label) override { return find(label) != nullptr; }
    bool close(std::string_view label) override {
        WindowEntry* entry = find(label);
        if (entry == nullptr) return false;
        gtk_window_close(GTK_WINDOW(entry->window));
        return true;
    }
    bool hide(std::string_view label) override { return with_window(label, gtk_widget_hide); }
    bool unminimize(std::string_view label) override {
        return with_window(label, [](GtkWidget* window) { gtk_window_deiconify(GTK_WINDOW(window)); });
    }
    bool show(std::string_view label) override { return with_window(label, gtk_widget_show); }
    bool focus(std::string_view label) override {
        return with_window(label, [](GtkWidget* window) { gtk_window_present(GTK_WINDOW(window)); });
    }

    std::optional<std::string> build_remote(const RemoteWindowSpec& spec) override {
        if (exiting_) return std::string("The application is closing.");
        if (find(spec.label) != nullptr) return "A window labelled " + spec.label + " already exists.";
        auto entry = std::make_unique<WindowEntry>();
        entry->label = spec.label;
        entry->guard = spec.on_navigation;
        entry->answer_scheme = spec.answer_scheme;
        register_answer_scheme(spec.answer_scheme);
        // A content manager of its own: no bridge and no message handler reach remote content.
        WebKitUserContentManager* manager = webkit_user_content_manager_new();
        make_window(*entry, manager, false, spec.title, spec.width, spec.height, spec.min_width, spec.min_height, true);
        g_object_unref(manager);
        g_signal_connect(entry->view, "decide-policy", G_CALLBACK(on_remote_policy), entry.get());
        if (spec.on_load_failed) {
            entry->on_load_failed = spec.on_load_failed;
            g_signal_connect(entry->view, "load-failed", G_CALLBACK(on_remote_load_failed), entry.get());
            g_signal_connect(entry->view, "load-failed-with-tls-errors", G_CALLBACK(on_remote_tls_failed), entry.get());
        }
        if (spec.loading_page) entry->loading_page = spec.loading_page;
        if (spec.on_load_failed) entry->reply_limit = spec.reply_limit;
        g_signal_connect(entry->view, "load-changed", G_CALLBACK(on_remote_load), entry.get());
        WindowEntry* raw = entry.get();
        windows_.emplace(spec.label, std::move(entry));
        if (raw->loading_page) {
            load_through_own_page(raw, spec.uri);
        } else {
            webkit_web_view_load_uri(raw->view, spec.uri.c_str());
        }
        gtk_widget_show_all(raw->window);
        return std::nullopt;
    }

private:
    struct WindowEntry {
        GtkApp* app = nullptr;
        std::string label;
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        std::unique_ptr<EventListeners> listeners;  // page views only
        std::unique_ptr<MessageReceiver> receiver;  // page views only
        NavigationHandler guard;                    // remote views only
        LoadFailureHandler on_load_failed;          // remote views only
        LoadingPageHandler loading_page;            // remote views only
        bool own_page_next = false;                 // the next load is the program's own page
        std::string after_own_page;                 // loaded once the loading page is in
        bool leaving_own_page = false;              // that load is on its way: not shown again
        std::string answer_scheme;                  // remote views only
        std::chrono::milliseconds reply_limit{0};   // remote views only
        std::string navigating_to;                  // the last navigation let through
        guint reply_timer = 0;                      // runs while an address waits for its reply
        std::string awaiting_reply;                 // that address
    };

    static GDBusConnection* session_bus() {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        g_clear_error(&error);
        return bus;
    }

    void load_default_icon() {
        const config::PageFile* file = context_.pages.find("/icons/icon-32.png");
        if (file == nullptr) return;
        std::string png;
        try {
            png = config::decompress(*file);
        } catch (const std::exception&) {
            return;
        }
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader == nullptr) return;
        const bool decoded =
            gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
        GdkPixbuf* pixbuf = decoded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        if (pixbuf != nullptr) {
            gtk_window_set_default_icon(pixbuf);
            icon_png_ = std::move(png);
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }

    WindowEntry* find(std::string_view label) {
        const auto found = windows_.find(label);
        return found == windows_.end() ? nullptr : found->second.get();
    }

    // The window that shows this view, if any (a view belongs to one window).
    WindowEntry* find_view(const WebKitWebView* view) {
        for (const auto& [label, entry] : windows_) {
            if (entry->view == view) return entry.get();
        }
        return nullptr;
    }

    template <class F>
    bool with_window(std::string_view label, F action) {
        WindowEntry* entry = find(label);
        if (entry == nullptr) return false;
        action(entry->window);
        return true;
    }

    void second_start() {
        if (builder_.second_instance_) builder_.second_instance_(*this, {}, {});
    }

    static void on_startup(GApplication* application, gpointer data) {
        auto* self = static_cast<GtkApp*>(data);
        g_application_hold(application);  // the tray keeps the program running with no window shown
        self->create_web_context();
        for (const config::WindowConfig& window : self->context_.windows) {
            if (window.create) self->create_page_window(window);
        }
        g_idle_add(
            [](gpointer app) -> gboolean {
                auto* me = static_cast<GtkApp*>(app);
                if (me->builder_.setup_) {
                    if (auto failure = me->builder_.setup_(*me)) {
                        std::fprintf(stderr, "error while running Tessary: the setup step failed: %s\n", failure->c_str());
                        me->exit(1);
                    }
                }
                return G_SOURCE_REMOVE;
            },
            self);
    }

    static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
        auto* self = static_cast<GtkApp*>(data);
        // A later start: neither its arguments nor its folder are read.
        if (g_application_command_line_get_is_remote(command_line)) self->second_start();
        return 0;
    }

    void create_web_context() {
        WebKitWebsiteDataManager* manager =
            webkit_website_data_manager_new("base-data-directory", profile_.data.c_str(), "base-cache-directory",
                                            profile_.cache.c_str(), nullptr);
        web_context_ = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        sandbox_web_processes(web_context_, session_bus_ != nullptr);
        webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        scheme_.pages = &context_.pages;
        scheme_.policy = context_.security.csp;
        scheme_.view_allowed = [this](WebKitWebView* view) {
            const WindowEntry* entry = find_view(view);
            return entry != nullptr && entry->listeners != nullptr;
        };
        register_page_scheme(web_context_, &scheme_);
#ifdef TESSARY_AUTOMATION
        if (automation_accepted) {
            webkit_web_context_set_automation_allowed(web_context_, TRUE);
            g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
        }
#endif
    }

#ifdef TESSARY_AUTOMATION
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "Tessary");
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
    }

    // The session's browsing context is the main window's own view (created as controlled by
    // automation), so the tests drive the page exactly as it runs in the program.
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
        auto* self = static_cast<GtkApp*>(data);
        WindowEntry* main = self->find("main");
        if (main == nullptr) return nullptr;
        gtk_widget_show_all(main->window);
        return main->view;
    }
#endif

    void make_window(WindowEntry& entry, WebKitUserContentManager* manager, bool page, const std::string& title,
                     int width, int height, int min_width, int min_height, bool resizable) {
        entry.app = this;
        WebKitSettings* settings = view_settings(page);
#ifdef TESSARY_AUTOMATION
        const gboolean automated = page && automation_accepted ? TRUE : FALSE;
#else
        const gboolean automated = FALSE;
#endif
        entry.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                  "user-content-manager", manager, "settings", settings,
                                                  "is-controlled-by-automation", automated, nullptr));
        g_object_unref(settings);
        entry.window = gtk_application_window_new(gtk_app_);
        gtk_window_set_title(GTK_WINDOW(entry.window), title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(entry.window), width, height);
        gtk_window_set_resizable(GTK_WINDOW(entry.window), resizable);
        GdkGeometry geometry{};
        geometry.min_width = min_width;
        geometry.min_height = min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(entry.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        gtk_container_add(GTK_CONTAINER(entry.window), GTK_WIDGET(entry.view));
        g_signal_connect(entry.window, "delete-event", G_CALLBACK(on_delete), &entry);
        g_signal_connect(entry.window, "destroy", G_CALLBACK(on_destroy), &entry);
        // window.close() from the page is a close request like the caption button's.
        g_signal_connect(entry.view, "close", G_CALLBACK(on_view_close), &entry);
    }

    void create_page_window(const config::WindowConfig& config) {
        auto entry = std::make_unique<WindowEntry>();
        entry->label = config.label;
        entry->listeners = std::make_unique<EventListeners>();
        WindowEntry* raw = entry.get();
        entry->receiver = std::make_unique<MessageReceiver>([this, raw](const json& message, auto reply) {
            // An answer may come from any thread, and after the application has ended: it holds
            // the runtime, never the application, and an answer after the end is dropped.
            channel_.receive(*this, raw->label, view_uri(raw->view), message, *raw->listeners,
                             [runtime = runtime_, reply](bool ok, AnswerValue value) {
                                 if (!on_main_thread()) {
                                     auto held = std::make_shared<AnswerValue>(std::move(value));
                                     runtime.post_main([reply, ok, held] { reply(ok, std::move(*held)); });
                                 } else if (!runtime.ended()) {
                                     reply(ok, std::move(value));
                                 }
                             });
        });
        WebKitUserContentManager* manager = webkit_user_content_manager_new();
        install_bridge(manager, context_.page_origin, entry->receiver.get());
        make_window(*entry, manager, true, config.title, static_cast<int>(config.width), static_cast<int>(config.height),
                    static_cast<int>(config.min_width.value_or(0)), static_cast<int>(config.min_height.value_or(0)),
                    config.resizable);
        g_object_unref(manager);
        g_signal_connect(entry->view, "decide-policy", G_CALLBACK(on_page_policy), entry.get());
        g_signal_connect(entry->view, "web-process-terminated", G_CALLBACK(on_page_process_gone), entry.get());
        g_signal_connect(entry->view, "load-changed", G_CALLBACK(on_page_load), entry.get());
        page_uri_ = context_.page_origin + "/" + config.url;
        windows_.emplace(config.label, std::move(entry));
        webkit_web_view_load_uri(raw->view, page_uri_.c_str());
        if (config.visible) gtk_widget_show_all(raw->window);
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* entry = static_cast<WindowEntry*>(data);
        GtkApp* self = entry->app;
        if (self->exiting_) return FALSE;
        WindowEvent event{WindowEventKind::CloseRequested, false};
        if (self->builder_.window_event_handler_) self->builder_.window_event_handler_(*self, entry->label, event);
        return event.prevent_close ? TRUE : FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* entry = static_cast<WindowEntry*>(data);
        stop_reply_timer(entry);
        GtkApp* self = entry->app;
        const auto found = self->windows_.find(entry->label);
        if (found == self->windows_.end() || found->second.get() != entry) return;
        // Freed from the loop, not from inside the signal handlers of the dying window.
        auto* owned = found->second.release();
        self->windows_.erase(found);
        g_idle_add(
            [](gpointer dead) -> gboolean {
                delete static_cast<WindowEntry*>(dead);
                return G_SOURCE_REMOVE;
            },
            owned);
        if (!self->exiting_ && self->builder_.window_event_handler_) {
            WindowEvent event{WindowEventKind::Destroyed, false};
            self->builder_.window_event_handler_(*self, owned->label, event);
        }
    }

    static void on_view_close(WebKitWebView*, gpointer data) {
        auto* entry = static_cast<WindowEntry*>(data);
        gtk_window_close(GTK_WINDOW(entry->window));
    }

    static gboolean on_page_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
        auto* entry = static_cast<WindowEntry*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        // The page view stays on the page origin: links, drops of files and new windows
        // elsewhere are refused (web links reach the browser through the program's commands).
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            origin_of(request_uri(decision)) == entry->app->context_.page_origin) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    // The answer scheme's addresses are let through to an empty response of the framework's
    // (on_answer_request): only at the response does the engine tell whether the main frame
    // itself navigates, and that is where the window's guard hears of them. The response is
    // always refused, so nothing of the scheme loads.
    void register_answer_scheme(const std::string& scheme) {
        if (scheme.empty() || !answer_schemes_.insert(scheme).second) return;
        webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_answer_request, this, nullptr);
    }

    bool is_answer(const WindowEntry& entry, const std::string& uri) const {
        if (entry.answer_scheme.empty()) return false;
        const auto address = parse_address(uri);
        return address && address->scheme == entry.answer_scheme;
    }

    static void on_answer_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkApp*>(data);
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        if (const WindowEntry* entry = self->find_view(view); entry != nullptr && entry->guard) {
            GInputStream* empty = g_memory_input_stream_new();
            webkit_uri_scheme_request_finish(request, empty, 0, "text/plain");
            g_object_unref(empty);
            return;
        }
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "not an address for this view");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }

    static gboolean on_remote_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* entry = static_cast<WindowEntry*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            // The server has begun to answer: from here on the page takes as long as it takes.
            if (webkit_response_policy_decision_is_main_frame_main_resource(response) != FALSE) stop_reply_timer(entry);
            const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
            const std::string target = uri == nullptr ? std::string() : std::string(uri);
            if (!entry->app->is_answer(*entry, target)) return FALSE;
            if (entry->guard) {
                entry->guard({view_uri(view), target, false,
                              webkit_response_policy_decision_is_main_frame_main_resource(response) != FALSE});
            }
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        NavigationRequest request{view_uri(view), request_uri(decision),
                                  type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION};
        if (entry->own_page_next && !request.new_window && request.target == "about:blank") {
            entry->own_page_next = false;  // a page the program itself loads
            entry->navigating_to = request.target;
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        if (!request.new_window && entry->app->is_answer(*entry, request.target)) {
            webkit_policy_decision_use(decision);  // decided at its response
            return TRUE;
        }
        const bool allow = entry->guard && entry->guard(request) == NavigationDecision::Allow && !request.new_window;
        // The program's own load of the address the loading page waited for (on_remote_load) is
        // the first navigation decided after it was started, whatever the view reports as its
        // address by then (already that address): its mark goes with that decision, never later.
        const bool programs_own_load = !request.new_window && std::exchange(entry->leaving_own_page, false);
        // Away from one of the program's own pages (the failure page's "Try again"): the loading
        // page shows while the address loads, as it did the first time.
        const bool from_own_page = request.view_uri == "about:blank" && !programs_own_load;
        if (allow && from_own_page && entry->loading_page) {
            webkit_policy_decision_ignore(decision);
            entry->app->runtime_.post_main([app = entry->app, label = entry->label, target = request.target] {
                if (WindowEntry* still = app->find(label)) load_through_own_page(still, target);
            });
            return TRUE;
        }
        if (allow) {
            entry->navigating_to = request.target;
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    // The loading page first; the address itself once that page is in (on_remote_load).
    static void load_through_own_page(WindowEntry* entry, const std::string& uri) {
        entry->after_own_page = uri;
        entry->own_page_next = true;
        webkit_web_view_load_html(entry->view, entry->loading_page(uri).c_str(), "about:blank");
    }

    // The wait for an address's reply: from the start of its load, and anew from each redirect,
    // until its response arrives (on_remote_policy), its page commits, or its load ends.
    static void on_remote_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* entry = static_cast<WindowEntry*>(data);
        if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
            // The view names the address on its way, except for a link followed from one of the
            // program's own pages (it still reports about:blank then): that address is the one
            // the navigation just let through. The program's own pages are about:blank.
            std::string uri = view_uri(view);
            if (uri.empty() || uri == "about:blank") uri = entry->navigating_to;
            stop_reply_timer(entry);
            if (!uri.empty() && uri != "about:blank") wait_for_reply(entry, uri);
            return;
        }
        stop_reply_timer(entry);
        if (event != WEBKIT_LOAD_FINISHED || entry->after_own_page.empty()) return;
        // Started from the loop, not from inside the signal of the load that just ended.
        entry->app->runtime_.post_main([app = entry->app, label = entry->label, uri = std::exchange(entry->after_own_page, {})] {
            WindowEntry* still = app->find(label);
            if (still == nullptr) return;
            still->leaving_own_page = true;
            webkit_web_view_load_uri(still->view, uri.c_str());
        });
    }

    static void wait_for_reply(WindowEntry* entry, std::string uri) {
        if (entry->reply_limit.count() <= 0) return;
        entry->awaiting_reply = std::move(uri);
        entry->reply_timer = g_timeout_add(static_cast<guint>(entry->reply_limit.count()), on_no_reply, entry);
    }

    static void stop_reply_timer(WindowEntry* entry) {
        if (entry->reply_timer != 0) g_source_remove(entry->reply_timer);
        entry->reply_timer = 0;
    }

    // Nothing of a reply within the limit: the load is stopped (a stop says nothing about the
    // address, so on_remote_load_failed lets it pass) and the failure page says that the server
    // did not answer. The window's destruction removes the timer, so the entry is still there.
    static gboolean on_no_reply(gpointer data) {
        auto* entry = static_cast<WindowEntry*>(data);
        entry->reply_timer = 0;
        const auto limit = entry->reply_limit.count();
        const std::string waited = limit % 1000 == 0 ? std::to_string(limit / 1000) + " s" : std::to_string(limit) + " ms";
        LoadFailure failure{entry->awaiting_reply, LoadFailureKind::TimedOut, "no reply within " + waited};
        webkit_web_view_stop_loading(entry->view);
        show_own_page(entry, failure);
        return G_SOURCE_REMOVE;
    }

    static void show_own_page(WindowEntry* entry, const LoadFailure& failure) {
        // Loaded once the failed load has wound down (a load started inside its own failure
        // signal can be swept away with it), and only while the window is still there.
        entry->app->runtime_.post_main([app = entry->app, label = entry->label, html = entry->on_load_failed(failure)] {
            WindowEntry* still = app->find(label);
            if (still == nullptr) return;
            still->own_page_next = true;
            webkit_web_view_load_html(still->view, html.c_str(), "about:blank");
        });
    }

    static gboolean on_remote_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
        stop_reply_timer(static_cast<WindowEntry*>(data));
        const auto kind = load_failure_kind(error);
        if (!kind || uri == nullptr) return FALSE;
        show_own_page(static_cast<WindowEntry*>(data), LoadFailure{uri, *kind, error->message});
        return TRUE;
    }

    static gboolean on_remote_tls_failed(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags,
                                         gpointer data) {
        stop_reply_timer(static_cast<WindowEntry*>(data));
        if (uri == nullptr) return FALSE;
        show_own_page(static_cast<WindowEntry*>(data),
                      LoadFailure{uri, LoadFailureKind::Tls, "the server's certificate is not trusted"});
        return TRUE;
    }

    static void on_page_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_COMMITTED) return;
        // Listeners belong to the document that registered them.
        static_cast<WindowEntry*>(data)->listeners->clear();
        // A committed page has a web process: what did it get?
        confirm_web_sandbox();
    }

    static gboolean on_page_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                         gpointer data) {
        auto* entry = static_cast<WindowEntry*>(data);
        GtkApp* self = entry->app;
        std::fprintf(stderr, "the page's web process ended (%s)\n",
                     reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "crashed"
                     : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "over its memory limit"
                                                                           : "ended by the program");
        // The page is the program: a dead web process is replaced by a fresh page. A process
        // that cannot start at all would die again at once; after a few deaths in a row within
        // a minute the page is left as it is rather than restarted in a loop.
        const gint64 now = g_get_monotonic_time();
        if (now - self->last_crash_ > 60 * G_USEC_PER_SEC) self->recent_crashes_ = 0;
        self->last_crash_ = now;
        if (++self->recent_crashes_ > 3) return TRUE;
        webkit_web_view_load_uri(view, self->page_uri_.c_str());
        return TRUE;
    }

    void destroy_windows() {
        exiting_ = true;
        std::vector<GtkWidget*> widgets;
        for (const auto& [label, entry] : windows_) widgets.push_back(entry->window);
        for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
    }

    AppBuilder builder_;
    config::Context context_;
    Runtime runtime_;
    Channel channel_;
    GtkApplication* gtk_app_ = nullptr;
    GDBusConnection* session_bus_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    PageScheme scheme_;
    ProfileFolders profile_;
    std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows_;
    std::set<std::string> answer_schemes_;
    std::unique_ptr<TrayIcon> tray_;
    std::unique_ptr<InstanceLock> instance_lock_;
    std::optional<std::string> icon_png_;
    std::string page_uri_;
    std::string executable_;
    std::optional<int> exit_code_;
    gint64 last_crash_ = 0;
    int recent_crashes_ = 0;
    bool secondary_ = false;
    bool restart_ = false;
    bool exiting_ = false;
};

std::unique_ptr<App> AppBuilder::build(config::Context context) {
    prepare_web_engine();
    if (!gtk_init_check(nullptr, nullptr)) throw BuildError("cannot open a display");
    return std::make_unique<GtkApp>(std::move(*this), std::move(context));
}

}  // namespace tessary::framework
