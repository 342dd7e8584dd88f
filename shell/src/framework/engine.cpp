#include "engine.hpp"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace tessary::framework {

namespace {

// The engine starts its sandbox with this program; the path is built into the engine.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kWebProcessName = "WebKitWebProces";  // the kernel keeps 15 characters

// The trial of the sandbox, running beside the rest of start-up; 0 when none runs.
GPid trial_pid = 0;
int trial_errors = -1;  // the read end of its standard error
SandboxTrial trial_outcome;

// Whether the program asked for the sandbox, and whether it has said anything about it: there
// is one line at most.
bool sandbox_asked = false;
bool sandbox_said = false;
bool sandbox_confirmed = false;

void say_without_sandbox(const std::string& reason, const char* ending = "web content runs without it") {
    if (sandbox_said) return;
    sandbox_said = true;
    std::fprintf(stderr, "Tessary: %s; %s\n", reason.c_str(), ending);
}

// Starts bubblewrap with the namespaces the engine asks for around a program that does
// nothing. Where the system refuses them (user namespaces turned off, a container's
// system-call filter) it fails at once, as the engine's own start of a web process would.
void start_sandbox_trial() {
    const char* argv[] = {kBubblewrap, "--ro-bind", "/", "/", "--unshare-uts", "--unshare-pid", "--unshare-ipc",
                          "--unshare-net", "--die-with-parent", "--", "/bin/true", nullptr};
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL);
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, flags, nullptr, nullptr, &trial_pid,
                                  nullptr, nullptr, &trial_errors, &error)) {
        trial_pid = 0;
        trial_outcome = {false, 0, error != nullptr ? error->message : ""};
        g_clear_error(&error);
    }
}

// Waits for the trial (it ends at once either way) and keeps how it ended.
SandboxTrial finish_sandbox_trial() {
    if (trial_pid == 0) return trial_outcome;
    int status = 0;
    pid_t ended;
    do {
        ended = waitpid(trial_pid, &status, 0);
    } while (ended < 0 && errno == EINTR);
    g_spawn_close_pid(trial_pid);
    trial_pid = 0;
    // What it wrote is in the pipe by now; a read that would wait ends the reading instead.
    std::string words;
    if (trial_errors >= 0) {
        fcntl(trial_errors, F_SETFL, fcntl(trial_errors, F_GETFL) | O_NONBLOCK);
        char buffer[512];
        ssize_t count;
        while (words.size() < 4096 && (count = read(trial_errors, buffer, sizeof buffer)) > 0) words.append(buffer, count);
        close(trial_errors);
        trial_errors = -1;
    }
    words = words.substr(0, words.find('\n'));
    if (ended <= 0) {
        trial_outcome = {true, -1, words};
    } else if (WIFEXITED(status)) {
        trial_outcome = {true, WEXITSTATUS(status), words};
    } else {
        trial_outcome = {true, 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0), words};
    }
    return trial_outcome;
}

// The folder of the session bus's socket, read from the address as the engine reads it; nothing
// for an address without a socket path.
std::optional<std::string> bus_socket_folder(const char* address) {
    if (address == nullptr || !g_str_has_prefix(address, "unix:")) return std::nullopt;
    const char* start = std::strstr(address, "path=");
    if (start == nullptr) return std::nullopt;
    start += std::strlen("path=");
    const char* end = start;
    while (*end != '\0' && *end != ',') ++end;
    const std::string path(start, end);
    const std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()), g_object_unref);
    const std::unique_ptr<GFile, decltype(&g_object_unref)> parent(g_file_get_parent(file.get()), g_object_unref);
    if (!parent) return std::nullopt;
    return std::string(g_file_peek_path(parent.get()));
}

// One field of /proc/PID/status, as text after its tab.
std::optional<std::string> status_field(const std::string& status, const std::string& name) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + ":", 0) != 0) continue;
        const auto value = line.find_first_not_of(" \t", name.size() + 1);
        return value == std::string::npos ? std::string() : line.substr(value);
    }
    return std::nullopt;
}

std::optional<std::string> read_text(const std::string& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every process that descends from this one, through /proc.
std::vector<pid_t> descendants() {
    std::multimap<pid_t, pid_t> children;
    if (DIR* proc = opendir("/proc")) {
        while (const dirent* entry = readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0') continue;
            const auto stat = read_text("/proc/" + std::string(entry->d_name) + "/stat");
            if (!stat) continue;
            // The name in parentheses may hold anything; the fields after its last ")" do not.
            const auto close = stat->rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int parent = 0;
            if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &parent) == 2) {
                children.emplace(parent, static_cast<pid_t>(pid));
            }
        }
        closedir(proc);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> next{getpid()};
    while (!next.empty()) {
        const pid_t parent = next.back();
        next.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto child = first; child != last; ++child) {
            found.push_back(child->second);
            next.push_back(child->second);
        }
    }
    return found;
}

}  // namespace

void prepare_web_engine() {
    // The DMA-BUF renderer hands every frame from the web process to the window as a GPU
    // buffer, which the window's process draws through a GL context of its own (GLX and GLES
    // from Mesa). With hardware acceleration off (the views' setting) the frames are drawn on
    // the CPU anyway; with the renderer off they come through shared memory and the toolkit
    // draws them: the same pixels, about 5 MiB less memory and an earlier first frame. WebGL
    // and accelerated compositing stay off either way; only how finished frames travel
    // changes, not what a page may do, so it is safe.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    // WebAssembly off in the JavaScript engine of every web process (the engine reads its
    // options from the environment when it starts in each process): the global object is not
    // there at all, in the page and in the sign-in window alike. The page runs no WebAssembly;
    // without it, a second compiler and its large memory reservations are out of reach of
    // anything that gets script into a web process. The JIT for JavaScript stays on: the
    // vault's cryptography and its long lists need it.
    setenv("JSC_useWasm", "false", 1);
    start_sandbox_trial();
}

std::optional<std::string> sandbox_refusal(const SandboxTrial& trial, bool session_bus_reachable,
                                           const char* bus_address) {
    const std::string refused = "this system does not allow the web engine's sandbox (bubblewrap ";
    if (!trial.started) return refused + "could not be started: " + trial.words + ")";
    if (trial.status != 0) {
        return refused + "ended with status " + std::to_string(trial.status) +
               (trial.words.empty() ? "" : ": " + trial.words) + ")";
    }
    // The engine's bus proxy runs in a sandbox of its own that binds the folder of the session
    // bus's socket and puts a file of its own at the root of that sandbox. Without a bus the
    // proxy fails (and the engine ends the program), or, for a socket named directly under the
    // machine's root, binds the whole machine and writes that file into its root folder: from
    // then on the engine takes every program on the machine for one inside Flatpak and starts
    // their web content without a sandbox.
    if (!session_bus_reachable) return std::string("the web engine's sandbox needs a session bus, and none can be reached");
    if (bus_socket_folder(bus_address) == "/") {
        return std::string("the web engine's sandbox cannot use a session bus whose socket lies directly in the root "
                           "folder (") + bus_address + ")";
    }
    return std::nullopt;
}

void sandbox_web_processes(WebKitWebContext* context, bool session_bus_reachable) {
    // Each web process runs in bubblewrap's sandbox: namespaces of its own, a read-only view
    // of the system, of the user's own files only what the engine needs (the cache folder,
    // font settings, the sound server), the session bus only through a filtering proxy, and a
    // system-call filter. Content that takes over a web process (the sign-in window shows a
    // remote page) reaches neither the profile with the page's databases nor the keyring
    // directly: the page's storage lives in the network process, which is not sandboxed, so
    // nothing else needs a path into the sandbox. It costs about 1.3 MiB (bubblewrap and the
    // bus proxy) and a little start-up time (the web process starts through bubblewrap; the
    // trial below ran beside the toolkit's start).
    //
    // Where it cannot work here (the system refuses the namespaces, or there is no session bus
    // for its proxy) the engine would end the program when it starts the first web process, or
    // write outside the program's folders. There the program runs as it would without a
    // sandbox and says so on standard error, so that it stays usable and the weaker state is
    // not silent.
    if (const auto refusal = sandbox_refusal(finish_sandbox_trial(), session_bus_reachable,
                                             g_getenv("DBUS_SESSION_BUS_ADDRESS"))) {
        say_without_sandbox(*refusal);
        return;
    }
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    sandbox_asked = true;
}

std::optional<Confinement> read_confinement(pid_t pid) {
    const auto status = read_text("/proc/" + std::to_string(pid) + "/status");
    if (!status) return std::nullopt;
    Confinement confinement;
    if (const auto pids = status_field(*status, "NSpid")) {
        std::istringstream words(*pids);
        int depth = 0;
        for (std::string word; words >> word;) ++depth;
        confinement.pid_namespace_depth = depth;
    }
    if (const auto mode = status_field(*status, "Seccomp")) confinement.seccomp_mode = std::atoi(mode->c_str());
    if (const auto filters = status_field(*status, "Seccomp_filters")) confinement.seccomp_filters = std::atoi(filters->c_str());
    return confinement;
}

std::optional<std::string> confinement_gap(const Confinement& program, const std::vector<Confinement>& web) {
    bool namespaces = !web.empty();
    bool filters = !web.empty();
    for (const Confinement& process : web) {
        namespaces = namespaces && process.pid_namespace_depth > program.pid_namespace_depth;
        // A container may filter the program already: the sandbox's own filter comes on top.
        filters = filters && (process.seccomp_filters && program.seccomp_filters
                                  ? *process.seccomp_filters > *program.seccomp_filters
                                  : process.seccomp_mode == 2 && program.seccomp_mode != 2);
    }
    if (namespaces && filters) return std::nullopt;
    std::string gap;
    if (!namespaces) gap = "no process-id namespace of its own";
    if (!filters) gap += std::string(gap.empty() ? "" : ", ") + "no system-call filter";
    return gap;
}

void confirm_web_sandbox() {
    // The engine may start its web processes without the sandbox although it was asked for one:
    // it does so by itself where it believes it runs inside Flatpak (which a stray
    // /.flatpak-info makes it believe), or where its environment tells it to. Looked at once,
    // when the first page has been started.
    if (!sandbox_asked || sandbox_confirmed) return;
    sandbox_confirmed = true;
    const auto program = read_confinement(getpid());
    if (!program) return;
    std::vector<Confinement> web;
    for (const pid_t pid : descendants()) {
        const auto name = read_text("/proc/" + std::to_string(pid) + "/comm");
        if (!name || name->substr(0, name->find('\n')) != kWebProcessName) continue;
        if (const auto confinement = read_confinement(pid)) web.push_back(*confinement);
    }
    if (web.empty()) {
        say_without_sandbox("the web engine's sandbox cannot be confirmed: no web process of the program's own was found",
                            "web content may run without it");
    } else if (const auto gap = confinement_gap(*program, web)) {
        say_without_sandbox("the web engine started its web content without its sandbox (" + *gap + ")");
    }
}

}  // namespace tessary::framework
