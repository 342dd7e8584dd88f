#pragma once
// How the web engine runs under the program: what must be settled before its first process
// starts, and a look at what its web processes got once they run. The reasons and the costs are
// in engine.cpp.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace tessary::framework {

// The engine's environment, inherited by its web and network processes, and a trial of its
// sandbox started beside the rest of start-up. Call once, before GTK or WebKit starts
// (setenv is not safe once other threads read the environment).
void prepare_web_engine();

// The web processes in the engine's sandbox where it can work here; otherwise the program's one
// line about the sandbox on standard error says why. Call on a new web context, before any
// view, with whether the session bus could be reached.
void sandbox_web_processes(WebKitWebContext* context, bool session_bus_reachable);

// Once the first page has been started: whether the web processes got the sandbox that was
// asked for. When not, the one line says so. Later calls do nothing.
void confirm_web_sandbox();

// ---- the decisions above, on their own

// How the sandbox's trial ended: bubblewrap's exit status and its first line on standard error,
// or why it could not be started at all.
struct SandboxTrial {
    bool started = false;
    int status = 0;      // the exit status, or 128 + the signal that ended it
    std::string words;   // bubblewrap's first line on standard error, or why it did not start
};

// Why the sandbox cannot be used here (the words that go between "Tessary: " and "; web content
// runs without it"), or nothing when it can. `bus_address`: the session bus's address as the
// environment gives it (the engine reads it from there), or nullptr.
std::optional<std::string> sandbox_refusal(const SandboxTrial& trial, bool session_bus_reachable,
                                           const char* bus_address);

// What confines one process: the depth of its process-id namespace (1: the machine's own) and
// its system-call filters.
struct Confinement {
    int pid_namespace_depth = 1;
    int seccomp_mode = 0;                 // 2: filtered
    std::optional<int> seccomp_filters;   // how many, where the kernel says
};
// Read from /proc; nothing when the process has gone.
std::optional<Confinement> read_confinement(pid_t pid);

// What the web processes lack, compared with the program itself (which may already run in a
// container's namespace and under its filter), or nothing when each has a process-id namespace
// and a system-call filter of its own. No web process at all lacks both.
std::optional<std::string> confinement_gap(const Confinement& program, const std::vector<Confinement>& web);

}  // namespace tessary::framework
