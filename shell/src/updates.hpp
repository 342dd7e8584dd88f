#pragma once
// Software updates: the background update thread, checks asked for by the person, the download
// of a release into memory, the restart prompt and the installation.

#include "context.hpp"
#include "framework/dialog.hpp"
#include "framework/updater.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessary {

// A downloaded release that has not been installed yet.
struct PendingUpdate {
    framework::UpdateRecord record;
    std::vector<std::uint8_t> bytes;  // the verified package, the only copy
};

// The application state of this module. The mutex is held only to copy the pending version,
// replace the pending update or take it; never across a request, a dialog or an installation.
struct Updates {
    std::mutex pending_mutex;
    std::optional<PendingUpdate> pending_update;
    std::atomic<bool> checking{false};
};

// What the module needs of the application, so it can run with the desktop framework or a
// test's stand-ins.
struct UpdateServices {
    // Shows the dialog without blocking; the answer (accepted or not) arrives later on the dialog
    // service's thread.
    std::function<void(framework::MessageDialog, framework::DialogAnswer)> show_dialog;
    // Leaves the event loop as Quit does and starts the program file again.
    std::function<void()> restart;
    std::function<void(std::chrono::seconds)> sleep;
    // Writes one line (no line break) to standard error.
    std::function<void(std::string_view)> log;
    // Replaces the program file with the package; nothing on success, else the reason.
    std::function<std::optional<std::string>(std::span<const std::uint8_t>)> install;
    // Starts a detached thread.
    std::function<void(std::function<void()>)> spawn;
};

// Sleep, standard error, the platform installer on the running executable and detached
// threads; the dialog and restart services come from the application.
UpdateServices default_update_services();

// What the module reaches through the application handle.
struct UpdateApp : std::enable_shared_from_this<UpdateApp> {
    Updates updates;
    framework::UpdaterSettings updater_settings;
    std::string product_name;
    std::string version;  // the running version
    UpdateServices services;
};
using UpdateHandle = std::shared_ptr<UpdateApp>;

// Takes the product name, the running version and the updater settings from the configuration.
void configure_updates(UpdateApp& app, const config::Context& context);

struct UpdateDownloaded {
    std::string version;
};
struct NoUpdate {};
struct UpdateFailed {
    std::string error;
};
using CheckOutcome = std::variant<UpdateDownloaded, NoUpdate, UpdateFailed>;

struct UpdateEndpoint {
    std::string address;
};

// True when the release differs from the running version in any of the five parts.
bool version_comparator(const config::Version& running, const config::Version& release);

// The build number of this build: "33" of the version's "build.33".
std::string_view build_number_text();
// Trimmed, an optional "+", then decimal digits that fit 64 bits.
std::optional<std::uint64_t> parse_build_number(std::string_view text);

// The update service's endpoint, from ELVANE_UPDATES_URL (read each time) or the default origin.
framework::Result<UpdateEndpoint> update_endpoint();

// An error text fit for a log line or a dialog: an address's user-info hidden, control
// characters escaped, one line.
std::string safe_text(std::string_view text);

CheckOutcome check_and_download(UpdateApp& app);
void run_update_check(const UpdateHandle& app, bool interactive);
// The page's command: null once the check has ended, at once while another runs. Never fails.
nlohmann::json check_for_updates(const UpdateHandle& app);
// The background thread's body: 30 s, a check, then 4 hours after each check ends.
[[noreturn]] void update_thread(const UpdateHandle& app);
// Starts update_thread, detached, from the setup step.
void start_update_thread(const UpdateHandle& app);

void show_update_ready(const UpdateHandle& app, const std::string& version);
void on_update_answer(const UpdateHandle& app, bool accepted);
void install_pending_update(const UpdateHandle& app);

}  // namespace tessary
