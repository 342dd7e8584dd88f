// Process entry: everything happens in tessary::main on this, the main thread. The command
// line is not read: a second start's arguments have no effect.
#include "main.hpp"

#ifdef TESSARY_AUTOMATION
#include "framework/app.hpp"

#include <string_view>

// The test build reads one flag, which the WebDriver service passes when it starts the
// program; a person's start without it behaves like the shipped program.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation") tessary::framework::accept_automation();
    }
    return tessary::main();
}
#else
int main() { return tessary::main(); }
#endif
