// Runs one Windows Hello body against this desktop's key credential service in a process of
// its own, for tests that need a fresh process: a client with no connection or session
// carried over, or an environment without a session bus.
//
//   hello_probe available          prints "true" or "false"
//   hello_probe sign true|false    prints the signature in hex, or "failed: " and the text

#include "hello.hpp"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    using namespace tessary;
    const auto manager = platform::make_key_credential_manager();
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "available" && argc == 2) {
        std::puts(hello_available_blocking(*manager) ? "true" : "false");
        return 0;
    }
    if (command == "sign" && argc == 3) {
        const auto answer = hello_sign_blocking(*manager, std::string_view(argv[2]) == "true", spawn_prompt_raiser);
        if (const auto* text = std::get_if<std::string>(&answer)) {
            std::printf("failed: %s\n", text->c_str());
        } else {
            for (const auto byte : std::get<platform::SecretBytes>(answer).view()) std::printf("%02x", byte);
            std::puts("");
        }
        return 0;
    }
    std::fputs("usage: hello_probe available | hello_probe sign true|false\n", stderr);
    return 2;
}
