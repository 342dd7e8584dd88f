#include "updates.hpp"

#include "platform/installer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>

#ifndef TESSARY_UPDATES_ORIGIN
#error "TESSARY_UPDATES_ORIGIN must be set by the build"
#endif

namespace tessary {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLogPrefix = "[updates] ";
constexpr auto kFirstCheckDelay = 30s;
constexpr auto kCheckInterval = 14400s;

// Clears the checking flag when the check's own steps are over, however they end.
class CheckingGuard {
public:
    explicit CheckingGuard(std::atomic<bool>& flag) : flag_(flag) {}
    CheckingGuard(const CheckingGuard&) = delete;
    CheckingGuard& operator=(const CheckingGuard&) = delete;
    ~CheckingGuard() { flag_.store(false); }

private:
    std::atomic<bool>& flag_;
};

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, code = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, code = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, code = lead & 0x07u;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u) return false;
            code = code << 6 | (next & 0x3Fu);
        }
        const std::uint32_t smallest = length == 2 ? 0x80u : length == 3 ? 0x800u : 0x10000u;
        if (code < smallest || code > 0x10FFFFu || (code >= 0xD800u && code <= 0xDFFFu)) return false;
        i += length;
    }
    return true;
}

// Text before the first ":" that is a valid scheme, else nothing.
bool has_scheme(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(text[0])) return false;
    for (const char c : text.substr(0, colon))
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    return true;
}

struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

framework::Result<UpdateEndpoint> parse_absolute_url(const std::string& text) {
    const auto bad = [&](std::string_view fault) { return "bad update URL " + text + ": " + std::string(fault); };
    // Like a web address parser, ignore control characters and blanks around the address.
    const auto outer = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    const auto first = std::ranges::find_if_not(text, outer);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), outer).base();
    const std::string trimmed = first < last ? std::string(first, last) : std::string();
    if (!has_scheme(trimmed)) return bad("relative URL without a base");
    std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
    if (!url) return bad("out of memory");
    if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, trimmed.c_str(), CURLU_NON_SUPPORT_SCHEME))
        return bad(curl_url_strerror(code));
    char* normalised = nullptr;
    if (const CURLUcode code = curl_url_get(url.get(), CURLUPART_URL, &normalised, 0)) return bad(curl_url_strerror(code));
    UpdateEndpoint endpoint{normalised};
    curl_free(normalised);
    return endpoint;
}

void log_line(const UpdateApp& app, std::string_view text) { app.services.log(std::string(kLogPrefix) + std::string(text)); }

void show(const UpdateApp& app, std::string title, std::string text, framework::DialogKind kind) {
    framework::MessageDialog dialog;
    dialog.title = std::move(title);
    dialog.message = std::move(text);
    dialog.kind = kind;
    app.services.show_dialog(std::move(dialog), [](bool) {});
}

}  // namespace

bool version_comparator(const config::Version& running, const config::Version& release) {
    return std::tie(running.major, running.minor, running.patch, running.pre_release, running.build) !=
           std::tie(release.major, release.minor, release.patch, release.pre_release, release.build);
}

std::string_view build_number_text() {
    constexpr std::string_view version = config::kVersionText;
    constexpr auto at = version.find("build.");
    static_assert(at != std::string_view::npos, "the version carries the build number as build.N");
    constexpr std::string_view rest = version.substr(at + 6);
    return rest.substr(0, rest.find_first_of(".+"));
}

std::optional<std::uint64_t> parse_build_number(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

framework::Result<UpdateEndpoint> update_endpoint() {
    std::string base = TESSARY_UPDATES_ORIGIN;
    if (const char* value = std::getenv("ELVANE_UPDATES_URL"); value != nullptr && is_valid_utf8(value)) base = value;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string address = base + "/api/updates/tessary/{{target}}/{{arch}}/{{current_version}}";
    if (const auto build = parse_build_number(build_number_text())) address += "?build=" + std::to_string(*build);
    return parse_absolute_url(address);
}

std::string safe_text(std::string_view text) {
    std::string hidden;
    hidden.reserve(text.size());
    // "scheme://user:secret@host" keeps its host but not its user-info. The authority ends at
    // "/", "?", "#" or a blank; a tab, CR or LF does not end it, since address parsers drop them
    // wherever they stand ("https://us<TAB>er:secret@host" has the user info "user:secret").
    for (std::size_t at = 0; at < text.size();) {
        const auto marker = text.find("://", at);
        if (marker == std::string_view::npos) {
            hidden.append(text.substr(at));
            break;
        }
        const std::size_t authority = marker + 3;
        hidden.append(text.substr(at, authority - at));
        const auto end = std::min(text.find_first_of("/?# ", authority), text.size());
        const auto user = text.substr(authority, end - authority).rfind('@');
        at = authority;
        if (user != std::string_view::npos) {
            hidden.append("***@");
            at = authority + user + 1;
        }
    }
    std::string out;
    out.reserve(hidden.size());
    for (const char c : hidden) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15u];
        }
    }
    return out;
}

UpdateServices default_update_services() {
    UpdateServices services;
    services.sleep = [](std::chrono::seconds duration) { std::this_thread::sleep_for(duration); };
    services.log = [](std::string_view line) {
        // One write per line, so lines of different threads do not interleave.
        const std::string text = std::string(line) + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    };
    services.install = [executable = platform::running_executable()](std::span<const std::uint8_t> package) {
        return platform::install_executable(package, executable);
    };
    services.spawn = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
    return services;
}

void configure_updates(UpdateApp& app, const config::Context& context) {
    app.product_name = context.package.name;
    app.version = context.version;
    if (const auto updater = context.plugins.find("updater"); updater != context.plugins.end())
        app.updater_settings = framework::UpdaterSettings::from_config(updater->second);
}

CheckOutcome check_and_download(UpdateApp& app) {
    framework::Updater::Builder builder(app.updater_settings, app.version);
    const auto endpoint = update_endpoint();
    if (const auto* error = framework::failure(endpoint)) return UpdateFailed{*error};
    if (auto error = builder.endpoints({std::get<UpdateEndpoint>(endpoint).address})) return UpdateFailed{*error};
    builder.version_comparator(version_comparator);
    auto built = std::move(builder).build();
    if (const auto* error = framework::failure(built)) return UpdateFailed{*error};
    const auto& updater = std::get<framework::Updater>(built);

    auto found = updater.check();
    if (const auto* error = framework::failure(found)) return UpdateFailed{*error};
    auto& record = std::get<std::optional<framework::UpdateRecord>>(found);
    if (!record) return NoUpdate{};

    auto package = updater.download(*record);
    if (const auto* error = framework::failure(package)) return UpdateFailed{*error};

    std::string version = record->version;
    std::optional<PendingUpdate> replaced;
    {
        std::lock_guard lock(app.updates.pending_mutex);
        replaced = std::exchange(app.updates.pending_update,
                                 PendingUpdate{std::move(*record), std::move(std::get<std::vector<std::uint8_t>>(package))});
    }
    return UpdateDownloaded{std::move(version)};  // the replaced package is freed here, unlocked
}

void run_update_check(const UpdateHandle& app, bool interactive) {
    Updates& updates = app->updates;
    if (updates.checking.exchange(true)) return;

    CheckOutcome outcome = NoUpdate{};
    bool fresh = true;
    {
        CheckingGuard guard(updates.checking);
        try {
            std::optional<std::string> pending_version;
            {
                std::lock_guard lock(updates.pending_mutex);
                if (updates.pending_update) pending_version = updates.pending_update->record.version;
            }
            if (pending_version) {
                if (!interactive) return;
                outcome = UpdateDownloaded{std::move(*pending_version)};
                fresh = false;
            } else {
                outcome = check_and_download(*app);
            }
        } catch (const std::exception& error) {
            outcome = UpdateFailed{std::string("unexpected failure: ") + error.what()};
        } catch (...) {
            outcome = UpdateFailed{"unexpected failure"};
        }
    }

    try {
        const std::string& product = app->product_name;
        if (const auto* ready = std::get_if<UpdateDownloaded>(&outcome)) {
            if (interactive || fresh) show_update_ready(app, ready->version);
        } else if (std::holds_alternative<NoUpdate>(outcome)) {
            if (interactive)
                show(*app, "You're up to date", product + " " + app->version + " is the newest version.",
                     framework::DialogKind::Info);
        } else {
            const std::string error = safe_text(std::get<UpdateFailed>(outcome).error);
            log_line(*app, error);
            if (interactive)
                show(*app, "Update check failed",
                     product + " couldn't check for updates. Check your connection and try again.\n\n" + error,
                     framework::DialogKind::Warning);
        }
    } catch (...) {
        // A dialog that cannot be shown must not end the calling thread.
    }
}

nlohmann::json check_for_updates(const UpdateHandle& app) {
    run_update_check(app, true);
    return nullptr;
}

void update_thread(const UpdateHandle& app) {
    app->services.sleep(kFirstCheckDelay);
    while (true) {
        run_update_check(app, false);
        app->services.sleep(kCheckInterval);
    }
}

void start_update_thread(const UpdateHandle& app) {
    try {
        app->services.spawn([app] {
            try {
                update_thread(app);
            } catch (...) {
                // Only the sleep itself could throw; the thread then ends, the program does not.
            }
        });
    } catch (const std::exception& error) {
        log_line(*app, safe_text(std::string("cannot start the update thread: ") + error.what()));
    }
}

void show_update_ready(const UpdateHandle& app, const std::string& version) {
    framework::MessageDialog dialog;
    dialog.title = "Update ready";
    dialog.message = app->product_name + " " + safe_text(version) +
                     " is ready. Restart now to finish updating. Or keep working and restart later.";
    dialog.kind = framework::DialogKind::Info;
    dialog.buttons = framework::DialogButtons::OkCancel;
    dialog.ok_label = "Restart Now";
    dialog.cancel_label = "Later";
    app->services.show_dialog(std::move(dialog), [app](bool accepted) { on_update_answer(app, accepted); });
}

void on_update_answer(const UpdateHandle& app, bool accepted) {
    if (!accepted) return;
    try {
        app->services.spawn([app] { install_pending_update(app); });
    } catch (const std::exception& error) {
        // The answer arrives on the dialog service's thread, which must not see it.
        log_line(*app, "install failed: " + safe_text(error.what()));
    }
}

void install_pending_update(const UpdateHandle& app) {
    try {
        std::optional<PendingUpdate> pending;
        {
            std::lock_guard lock(app->updates.pending_mutex);
            pending.swap(app->updates.pending_update);
        }
        if (!pending) return;

        std::optional<std::string> error;
        try {
            error = app->services.install(pending->bytes);
        } catch (const std::exception& failure) {
            error = std::string("unexpected failure: ") + failure.what();
        }
        pending.reset();
        if (!error) {
            app->services.restart();
            return;
        }
        const std::string text = safe_text(*error);
        log_line(*app, "install failed: " + text);
        show(*app, "Update failed", "The update couldn't be installed.\n\n" + text, framework::DialogKind::Warning);
    } catch (...) {
        // Nothing may leave the install thread: an exception there would end the program.
    }
}

}  // namespace tessary
