#pragma once
// The program: start-up, application state, the command dispatcher, the window-event rule,
// the setup step, the sign-in window and outside addresses.

#include "framework/address.hpp"
#include "framework/app.hpp"
#include "framework/channel.hpp"
#include "hello.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessary {

// How long a sign-in window waits for the server's reply to the sign-in page before it shows
// that the server did not answer, with Try again. The vault client (page/src/lib/api.js) gives
// each of its requests 15 seconds for the same wait: connecting, sending, and the server's work
// until its reply begins. The sign-in page gets three times that. It is the first thing asked
// of a server that may have been idle for a long time (a host waking up, a proxy opening its
// first connection), it is a whole page rather than a short answer, and the person sees that the
// window waits and for which host, so waiting costs less than behind a "Working…" in the page;
// slow pages that arrive after 25 seconds have been seen and must still come in. Past 45
// seconds nobody waits on purpose: the server is hung, or something between holds the
// connection. A page whose reply has begun is never cut off.
inline constexpr std::chrono::seconds kSignInReplyLimit{45};

// The sign-in windows: the counter, which only link_start touches, by one fetch-and-add per
// call; and how long a window waits for the server's reply (a test build can shorten it).
struct Links {
    std::atomic<std::uint64_t> counter{0};
    std::chrono::milliseconds reply_limit = kSignInReplyLimit;
};

// A signature's bytes (wiped when dropped), or the failure text the page sees.
using SignOutcome = HelloSignAnswer;

struct UpdateApp;

// The hello_available commands that wait for the one availability check that runs.
struct AvailabilityCheck {
    std::mutex mutex;
    std::vector<framework::InvocationPtr> waiting;  // not empty while a check runs
};

// The bodies of the commands whose work lives elsewhere (the key credential, updates). They run
// on the runtime's blocking pools, which the application does not wait for when it ends, so
// they take nothing of the application: hello_available on the blocking pool, the others, which
// may wait on a person or the network, on the waiting pool.
struct CommandBodies {
    std::function<bool()> hello_available;
    std::function<SignOutcome(bool create)> hello_sign;
    std::function<void()> hello_forget;
    std::function<void()> check_for_updates;
    // Once the application has ended: a signature that waits for the person is canceled, so
    // the question is taken back from them and the key is let go before the process ends.
    std::function<void()> at_end;
    std::shared_ptr<AvailabilityCheck> availability = std::make_shared<AvailabilityCheck>();
};
// The key-credential bodies run over `credentials`, with `verifier` checking the person before
// each use: this desktop's services in the program; tests hand in doubles. check_for_updates runs
// the interactive check of `updates`, and without it ends at once.
CommandBodies default_command_bodies(
    std::shared_ptr<platform::KeyCredentialManager> credentials = platform::make_key_credential_manager(),
    std::shared_ptr<platform::UserVerifier> verifier = platform::make_user_verifier(),
    std::shared_ptr<UpdateApp> updates = nullptr);

// Puts the bodies into the application's state and runs their at_end when it has ended.
void manage_command_bodies(framework::AppBuilder& builder, std::shared_ptr<CommandBodies> bodies);

// Process start; returns the exit code. Only a test build passes another limit.
int main(std::chrono::milliseconds sign_in_reply_limit = kSignInReplyLimit);

// Builds the configuration on a thread with an 8 MiB stack and waits for it. A failing build
// ends the process with code 101; a thread that cannot be made ends it with code 1.
config::Context build_configuration(const std::function<config::Context()>& make);
inline constexpr std::size_t kConfigStackSize = 8'388'608;

bool dispatch_command(framework::AppHandle& app, const framework::InvocationPtr& invocation);
void close_to_tray(framework::AppHandle& app, std::string_view label, framework::WindowEvent& event);
std::optional<std::string> setup_app(framework::AppHandle& app);

void show_main_window(framework::AppHandle& app);
void on_second_instance(framework::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

inline constexpr std::string_view kSignInInvalid = "That sign-in address isn't valid.";
inline constexpr std::string_view kAddressInvalid = "That address isn't valid.";
inline constexpr std::string_view kOnlyWebAddresses = "Only web addresses open from Tessary.";
inline constexpr std::string_view kSignInTitle = "Sign in to Tessary";
// The scheme of the sign-in page's answer (tessary://link?...): the sign-in window lets it
// through to its guard, which forwards it or closes the window.
inline constexpr std::string_view kAnswerScheme = "tessary";

// Sign-in address checks (parse, scheme and host, path); the address to load, or nothing.
bool check_sign_in_address(const framework::Address& address);
std::optional<framework::Address> sign_in_address(std::string_view url);

// Runs on a task: the checks, then counting, closing the previous window and building the new
// one as one step on the event loop. Nothing on success, or the failure text. With `replace`,
// only a sign-in window that is still open is replaced (the page's server changed under it);
// when none is, nothing opens.
std::optional<std::string> link_start(framework::AppHandle& app, Links& links, const std::string& url,
                                      bool replace = false);

// What the sign-in window's guard does with one request.
enum class GuardAction {
    Allow,            // load it
    Refuse,           // refuse, nothing else
    ForwardAndClose,  // refuse, send "link" to the main window, close the sign-in window
    Close,            // refuse and close the sign-in window
    Opener,           // refuse here, open it in the default browser
};
// `sign_in_origin`: the origin of the address the window opened with; `answered`: whether the
// window has already caught its one answer address. Only a navigation of the main frame itself
// (`request.main_frame`), on the sign-in origin, may answer.
GuardAction guard_action(std::string_view sign_in_origin, const framework::NavigationRequest& request,
                         bool answered);

// The guard of one sign-in window, with its label, origin and whether it has been answered.
framework::NavigationHandler navigation_guard(framework::AppHandle& app, std::string label,
                                              std::string sign_in_origin);
void close_sign_in_window(framework::AppHandle& app, std::string label);

// Inline on the main thread; nothing on success, or the failure text.
std::optional<std::string> open_external(framework::AppHandle& app, const std::string& url);

}  // namespace tessary
