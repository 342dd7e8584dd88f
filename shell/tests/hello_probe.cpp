// Runs one Windows Hello body against this desktop's key credential service and user check in a
// process of its own, for tests that need a fresh process: a client with no connection or
// session carried over, an environment without a session or system bus, or a process of its
// own for the authentication agent to answer for.
//
//   hello_probe available [ACTION]  prints "true" or "false" (ACTION: the polkit action to look
//                                   for instead of the program's own)
//   hello_probe sign true|false     prints the signature in hex, or "failed: " and the text

#include "hello.hpp"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    using namespace tessary;
    const auto manager = platform::make_key_credential_manager();
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "available" && (argc == 2 || argc == 3)) {
        const auto verifier = platform::make_user_verifier(argc == 3 ? argv[2] : platform::kUnlockAction);
        std::puts(hello_available_blocking(*manager, *verifier) ? "true" : "false");
        return 0;
    }
    if (command == "sign" && argc == 3) {
        const auto verifier = platform::make_user_verifier();
        const auto answer =
            hello_sign_blocking(*manager, *verifier, std::string_view(argv[2]) == "true", spawn_prompt_raiser);
        if (const auto* text = std::get_if<std::string>(&answer)) {
            std::printf("failed: %s\n", text->c_str());
        } else {
            for (const auto byte : std::get<platform::SecretBytes>(answer).view()) std::printf("%02x", byte);
            std::puts("");
        }
        return 0;
    }
    std::fputs("usage: hello_probe available [ACTION] | hello_probe sign true|false\n", stderr);
    return 2;
}
