#pragma once
// How the web engine runs under the program: what must be settled before its first process
// starts. Both steps are the framework's; the reasons and the costs are in engine.cpp.

typedef struct _WebKitWebContext WebKitWebContext;

namespace tessary::framework {

// The engine's environment, inherited by its web and network processes, and a trial of its
// sandbox started beside the rest of start-up. Call once, before GTK or WebKit starts
// (setenv is not safe once other threads read the environment).
void prepare_web_engine();

// The web processes in the engine's sandbox where the trial showed that it works. Call on a
// new web context, before any view.
void sandbox_web_processes(WebKitWebContext* context);

}  // namespace tessary::framework
