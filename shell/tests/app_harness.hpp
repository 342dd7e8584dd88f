#pragma once
// Drives the real GTK application inside a test: the scenario runs as the setup step, on the
// event loop, and waits by turning the loop itself. Run under a virtual display and a session
// bus of its own (xvfb-run -a dbus-run-session); the environment points HOME and the XDG
// folders at a fresh temporary folder first.

#include "main.hpp"
#include "scripted_key_credential.hpp"
#include "scripted_user_verifier.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace tessary::testing {

// Fresh HOME and XDG folders for this process; answers the folder that holds them.
inline std::string use_temporary_home() {
    static const std::string home = [] {
        char pattern[] = "/tmp/tessary-test-XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        if (dir == nullptr) std::abort();
        return std::string(dir);
    }();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    const std::string runtime = home + "/runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    return home;
}

class Harness {
public:
    explicit Harness(framework::AppHandle& app) : app_(app) {}

    framework::AppHandle& app() { return app_; }

    WebKitWebView* view(std::string_view label) {
        return dynamic_cast<framework::ViewAccess&>(app_).web_view(label);
    }

    // Turns the event loop until `done` holds; false after the time runs out.
    static bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kHangLimit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(1000);
        }
        return true;
    }

    static void spin_for(std::chrono::milliseconds time) {
        spin_until([] { return false; }, time);
    }

    // Runs an async function body in the view and answers its JSON value; a thrown error
    // answers {"thrown": message}.
    nlohmann::json eval(std::string_view label, const std::string& body) {
        WebKitWebView* web_view = view(label);
        if (web_view == nullptr) return {{"thrown", "no such view"}};
        struct Result {
            bool done = false;
            nlohmann::json value;
        } result;
        webkit_web_view_call_async_javascript_function(
            web_view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* async, gpointer data) {
                auto* out = static_cast<Result*>(data);
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
                if (value == nullptr) {
                    out->value = {{"thrown", error != nullptr ? error->message : "?"}};
                    g_clear_error(&error);
                } else {
                    char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                    out->value = json == nullptr ? nlohmann::json(nullptr) : nlohmann::json::parse(json, nullptr, false);
                    g_free(json);
                    g_object_unref(value);
                }
                out->done = true;
            },
            &result);
        if (!spin_until([&] { return result.done; })) return {{"thrown", "timed out"}};
        return result.value;
    }

    // Waits until the view has finished loading a document of the page origin with its bridge.
    bool wait_for_page(std::string_view label) {
        return spin_until([&] {
            WebKitWebView* web_view = view(label);
            if (web_view == nullptr || webkit_web_view_is_loading(web_view)) return false;
            return eval(label, "return document.readyState === 'complete' && !!window.__TESSARY_NATIVE__;") == true;
        });
    }

    std::string uri(std::string_view label) {
        WebKitWebView* web_view = view(label);
        const char* text = web_view == nullptr ? nullptr : webkit_web_view_get_uri(web_view);
        return text == nullptr ? std::string() : std::string(text);
    }

    bool visible(std::string_view label) {
        WebKitWebView* web_view = view(label);
        return web_view != nullptr && gtk_widget_get_visible(gtk_widget_get_toplevel(GTK_WIDGET(web_view)));
    }

    // Builds the real application from `context` with the program's handlers, runs `scenario`
    // as its setup step, then quits. Returns the application's exit code. The key credential
    // service and the check of the person are the test's own: the real keyring would start a
    // daemon on the test's bus by activation, and it would outlive the bus.
    static int run(config::Context context, const std::function<void(Harness&)>& scenario,
                   std::shared_ptr<ScriptedKeyCredentialManager> credentials = nullptr,
                   std::shared_ptr<ScriptedUserVerifier> verifier = nullptr) {
        framework::AppBuilder builder;
        builder.single_instance(on_second_instance);
        builder.manage(std::make_shared<Links>());
        if (!credentials) {
            credentials = std::make_shared<ScriptedKeyCredentialManager>();
            credentials->supported = false;
        }
        if (!verifier) verifier = std::make_shared<ScriptedUserVerifier>(credentials.get());
        manage_command_bodies(builder, std::make_shared<CommandBodies>(default_command_bodies(credentials, verifier)));
        builder.invoke_handler(dispatch_command);
        builder.on_window_event(close_to_tray);
        bool ran = false;
        builder.setup([&scenario, &ran](framework::AppHandle& app) -> std::optional<std::string> {
            ran = true;
            Harness harness(app);
            scenario(harness);
            app.exit(0);
            return std::nullopt;
        });
        auto app = builder.build(std::move(context));
        const int code = app->run();
        EXPECT_TRUE(ran) << "the application never reached its setup step";
        return code;
    }

private:
    framework::AppHandle& app_;
};

}  // namespace tessary::testing
