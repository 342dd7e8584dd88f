#pragma once
// The application as the program's code sees it (AppHandle), and the GTK application behind it.
//   AppHandle        configuration, runtime, windows by label, events, tray, dialogs, opener,
//                    exit and restart, and typed application state (manage<T> / state<T>)
//   WindowService    windows by label: look up, close, hide, unminimize, show, focus, and build a
//                    window of remote content with a navigation handler (main thread only)
//   AppBuilder       registers services, state and handlers, then builds the GTK application
// The GTK implementation lives in app.cpp; tests give AppHandle doubles of their own.

#include "channel.hpp"
#include "context.hpp"
#include "dialog.hpp"
#include "runtime.hpp"
#include "tray.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace tessary::framework {

struct NavigationRequest {
    std::string view_uri;  // where the view's main frame is now
    std::string target;    // the address it is about to open, as the web view reads it
    bool new_window = false;  // a request for a new window (window.open, target=_blank)
    // Whether the view's main frame itself navigates (not an embedded frame). The engine tells
    // this only once a response arrives: it is known for addresses of the window's answer
    // scheme, which go to an empty response of the framework's and are decided there; every
    // other request is decided before anything loads and carries false.
    bool main_frame = false;
};

enum class NavigationDecision { Allow, Refuse };
using NavigationHandler = std::function<NavigationDecision(const NavigationRequest&)>;

// Why a remote window's page could not be loaded.
enum class LoadFailureKind { UnknownHost, Refused, Unreachable, TimedOut, Tls, Other };
struct LoadFailure {
    std::string uri;  // the address that failed, as the web view read it
    LoadFailureKind kind = LoadFailureKind::Other;
    std::string detail;  // the web engine's own words
};
// The HTML of a page of the program's own to show in its place.
using LoadFailureHandler = std::function<std::string(const LoadFailure&)>;
// The HTML of a page of the program's own to show while the address loads.
using LoadingPageHandler = std::function<std::string(const std::string& uri)>;

// A window of remote content: no bridge, no command handler, a content manager of its own.
struct RemoteWindowSpec {
    std::string label;
    std::string title;
    std::string uri;  // canonical address to load
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    NavigationHandler on_navigation;  // every navigation and new-window request, before loading
    // A page whose address could not be loaded at all (no answer, no TLS) is replaced by this
    // one's page, shown as about:blank: no origin of the remote's, and past on_navigation.
    LoadFailureHandler on_load_failed;
    // Shown the same way while an address loads, until its page commits: the first address,
    // and any address one of the program's own pages leads to (the failure page's link).
    LoadingPageHandler loading_page;
    // A scheme of the program's own that the page answers the program with. Nothing of it ever
    // loads; a navigation to it reaches on_navigation once the engine can tell which frame
    // navigates, and is then refused whatever the handler answers.
    std::string answer_scheme;
    // How long an address this window loads may go without any reply (connecting, sending the
    // request, the server's work until its reply begins) before it is given up as not
    // answering: a LoadFailureKind::TimedOut through on_load_failed. Each redirect is a reply
    // and starts the wait anew for the address it leads to. A page that has begun to arrive is
    // never cut off; the engine hands on a response once it has the first piece of its page (it
    // reads a little of it first), so a server that sends its headers and then nothing counts
    // as not answering. Zero: no limit of the program's own (the engine's alone, which a server
    // that takes the connection and stays silent never reaches).
    std::chrono::milliseconds reply_limit{0};
};

class WindowService {
public:
    virtual ~WindowService() = default;
    virtual bool exists(std::string_view label) = 0;
    // Each request answers whether it was carried out (no such window: false).
    virtual bool close(std::string_view label) = 0;
    virtual bool hide(std::string_view label) = 0;
    virtual bool unminimize(std::string_view label) = 0;
    virtual bool show(std::string_view label) = 0;
    virtual bool focus(std::string_view label) = 0;
    // Nothing on success, or the window service's text.
    virtual std::optional<std::string> build_remote(const RemoteWindowSpec& spec) = 0;
};

enum class WindowEventKind { CloseRequested, Destroyed };
struct WindowEvent {
    WindowEventKind kind = WindowEventKind::CloseRequested;
    bool prevent_close = false;  // a handler sets it to keep the window
};

class AppHandle;
using WindowEventHandler = std::function<void(AppHandle&, std::string_view label, WindowEvent&)>;
using SetupHandler = std::function<std::optional<std::string>(AppHandle&)>;  // error text or nothing
using SecondInstanceHandler =
    std::function<void(AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;
using EndHandler = std::function<void()>;

class AppHandle {
public:
    virtual ~AppHandle() = default;

    virtual const config::Context& context() const = 0;
    virtual Runtime& runtime() = 0;

    // Main thread only, from here down to exit().
    virtual WindowService& windows() = 0;
    // Emits a named event with a JSON payload to the window with the label; false when it
    // did not reach a view that listens for it.
    virtual bool emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;
    // Nothing on success, or the opener's text.
    virtual std::optional<std::string> open_uri(const std::string& canonical_uri) = 0;
    virtual void message_dialog(const MessageDialog& dialog, DialogAnswer on_answer) = 0;
    // Nothing on success, or the tray's text.
    virtual std::optional<std::string> build_tray(TrayIconSpec spec) = 0;
    // PNG bytes of the default window icon, when the application has one.
    virtual std::optional<std::string> default_icon_png() const = 0;
    // Closes every window, ends the event loop and ends the process with the code.
    virtual void exit(int code) = 0;
    // Ends the event loop and starts the program's executable anew in place of this process.
    virtual void restart() = 0;

    // Application state: one shared instance per type, put in place before the loop runs.
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        state_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    T& state() const {
        std::lock_guard lock(state_mutex_);
        const auto found = state_.find(std::type_index(typeid(T)));
        if (found == state_.end()) throw std::logic_error("application state missing");
        return *static_cast<T*>(found->second.get());
    }

private:
    mutable std::mutex state_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> state_;
};

// The web view behind a label (nullptr when there is none), for tests that drive the real
// application. The program's own code never uses it.
class ViewAccess {
public:
    virtual ~ViewAccess() = default;
    virtual WebKitWebView* web_view(std::string_view label) = 0;
};

class App {
public:
    virtual ~App() = default;
    // Runs the event loop until the application exits; returns the exit code.
    virtual int run() = 0;
};

struct BuildError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

#ifdef TESSARY_AUTOMATION
// Test builds only, and only when the WebDriver service started the program: the context
// accepts one automation session, which drives the main window's view. Call before build().
void accept_automation();
#endif

class AppBuilder {
public:
    AppBuilder() = default;

    AppBuilder& single_instance(SecondInstanceHandler handler);
    AppBuilder& opener();
    AppBuilder& dialogs();
    template <class T>
    AppBuilder& manage(std::shared_ptr<T> value) {
        state_.push_back([value](AppHandle& app) { app.manage<T>(value); });
        return *this;
    }
    AppBuilder& invoke_handler(CommandHandler handler);
    AppBuilder& on_window_event(WindowEventHandler handler);
    AppBuilder& setup(SetupHandler handler);
    // Runs once the application has ended (its runtime too), before the process ends or starts
    // the program anew: what other threads still wait on that must be let go.
    AppBuilder& on_end(EndHandler handler);

    // Needs a display; throws BuildError when the application cannot be built.
    std::unique_ptr<App> build(config::Context context);

private:
    friend class GtkApp;
    SecondInstanceHandler second_instance_;
    bool opener_ = false;
    bool dialogs_ = false;
    std::vector<std::function<void(AppHandle&)>> state_;
    CommandHandler command_handler_;
    WindowEventHandler window_event_handler_;
    SetupHandler setup_;
    EndHandler end_;
};

}  // namespace tessary::framework
