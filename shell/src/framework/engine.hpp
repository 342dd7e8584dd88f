#pragma once
// How the web engine runs under the program: what must be settled before its first process
// starts. Both steps are the framework's; the reasons and the costs are in engine.cpp.

typedef struct _WebKitWebContext WebKitWebContext;

namespace tessary::framework {

// The engine's environment, inherited by its web and network processes. Call once, before
// GTK or WebKit starts and while the process has a single thread (setenv is not thread-safe).
void prepare_web_engine();

// The web processes in the engine's sandbox. Call on a new web context, before any view.
void sandbox_web_processes(WebKitWebContext* context);

}  // namespace tessary::framework
