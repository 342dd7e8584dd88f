#include "engine.hpp"

#include <webkit2/webkit2.h>

#include <cstdlib>

namespace tessary::framework {

void prepare_web_engine() {
    // The DMA-BUF renderer hands frames from the web process to the window through GPU
    // buffers; with hardware acceleration off (the views' setting) there is no GPU work to hand
    // over, yet it still loads and starts the GL stack (Mesa, GLX, EGL) in both processes.
    // Off, frames come through shared memory and are drawn by the toolkit: the same pixels,
    // about 5 MiB less memory and a faster first frame. It costs nothing the program uses:
    // WebGL and accelerated compositing stay off either way. It changes only how finished
    // frames travel, not what the page may do, so it is safe.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    // WebAssembly off in the JavaScript engine of every web process (the engine reads its
    // options from the environment when it starts in each process): the global object is not
    // there at all, in the page and in the sign-in window alike. The page runs no WebAssembly;
    // without it, a second compiler and its large memory reservations are out of reach of
    // anything that gets script into a web process. The JIT for JavaScript stays on: the
    // vault's cryptography and its long lists need it.
    setenv("JSC_useWasm", "false", 1);
}

void sandbox_web_processes(WebKitWebContext* context) {
    // Each web process runs in bubblewrap's sandbox: its own namespaces, a read-only view of
    // the system, no home folder, the session bus only through a filtering proxy and a
    // system-call filter. Content that takes over a web process (the sign-in window shows a
    // remote page) reaches neither the user's files nor the keyring directly. The page's
    // storage lives in the network process, which is not sandboxed, so nothing else needs a
    // path into the sandbox. It costs about 1 MiB (bubblewrap and the bus proxy) and no
    // measurable start-up time.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
}

}  // namespace tessary::framework
