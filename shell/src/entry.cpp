// Process entry: everything happens in tessary::main on this, the main thread. The command
// line is not read: a second start's arguments have no effect.
#include "main.hpp"

#ifdef TESSARY_AUTOMATION
#include "framework/app.hpp"

#include <charconv>
#include <chrono>
#include <string_view>

// The test build reads two flags: --automation, which the WebDriver service passes when it
// starts the program, and --sign-in-reply-limit=SECONDS, with which a test waits less for a
// server that does not answer. A person's start without them behaves like the shipped program.
int main(int argc, char** argv) {
    constexpr std::string_view kReplyLimit = "--sign-in-reply-limit=";
    std::chrono::milliseconds reply_limit = tessary::kSignInReplyLimit;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "--automation") tessary::framework::accept_automation();
        if (argument.starts_with(kReplyLimit)) {
            const std::string_view value = argument.substr(kReplyLimit.size());
            unsigned seconds = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
            if (error == std::errc() && end == value.data() + value.size() && seconds > 0 && seconds <= 3600) {
                reply_limit = std::chrono::seconds(seconds);
            }
        }
    }
    return tessary::main(reply_limit);
}
#else
int main() { return tessary::main(); }
#endif
