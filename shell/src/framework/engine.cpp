#include "engine.hpp"

#include <webkit2/webkit2.h>

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tessary::framework {

namespace {

// The engine starts its sandbox with this program; the path is built into the engine.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";

// The trial of the sandbox, running beside the rest of start-up; 0 when none was started.
GPid sandbox_trial = 0;

// Starts bubblewrap with the namespaces the engine asks for around a program that does
// nothing. Where the system refuses them (user namespaces turned off, a container's
// system-call filter) it fails at once, as the engine's own start of a web process would.
void start_sandbox_trial() {
    const char* argv[] = {kBubblewrap, "--ro-bind", "/", "/", "--unshare-uts", "--unshare-pid", "--unshare-ipc",
                          "--unshare-net", "--die-with-parent", "--", "/bin/true", nullptr};
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, flags, nullptr, nullptr, &sandbox_trial, nullptr)) {
        sandbox_trial = 0;
    }
}

bool sandbox_works() {
    if (sandbox_trial == 0) return false;
    int status = 0;
    pid_t ended;
    do {
        ended = waitpid(sandbox_trial, &status, 0);
    } while (ended < 0 && errno == EINTR);
    g_spawn_close_pid(sandbox_trial);
    sandbox_trial = 0;
    return ended > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

void sandbox_web_processes(WebKitWebContext* context) {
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
    // Where the system refuses the namespaces the engine would end the program when it starts
    // the first web process. There the program runs as it would without a sandbox and says so
    // on standard error, so that it stays usable and the weaker state is not silent.
    if (sandbox_works()) {
        webkit_web_context_set_sandbox_enabled(context, TRUE);
    } else {
        std::fputs("Tessary: this system does not allow the web engine's sandbox (bubblewrap could not start); "
                   "web content runs without it\n",
                   stderr);
    }
}

}  // namespace tessary::framework
