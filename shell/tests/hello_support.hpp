#pragma once
// Helpers for the tests that run the Windows Hello bodies against a real keyring.

#include "hello.hpp"
#include "test_support.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tessary::testing {

// The signature in hex, or "failed: " and the failure text.
inline std::string outcome(const HelloSignAnswer& answer) {
    if (const auto* text = std::get_if<std::string>(&answer)) return "failed: " + *text;
    std::string out;
    char pair[3];
    for (const auto byte : std::get<platform::SecretBytes>(answer).view()) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        out += pair;
    }
    return out;
}

// The object paths of the credential's items in every collection, locked or not.
inline std::vector<std::string> stored_items() {
    const std::string found = run_command(
        "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
        "--method org.freedesktop.Secret.Service.SearchItems \"{'credential': 'Tessary'}\"");
    std::vector<std::string> paths;
    for (auto at = found.find("'/"); at != std::string::npos; at = found.find("'/", at)) {
        const auto end = found.find('\'', at + 1);
        paths.push_back(found.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return paths;
}

// An agent for this test process, once, that answers every question with the user's password:
// run through polkit-session (which makes the user) and polkit-agent.
inline void attach_answering_agent() {
    static bool attached = false;
    if (attached) return;
    ASSERT_NE(std::getenv("TESSARY_POLKIT_PASSWORD"), nullptr) << "run this suite through polkit-session";
    run_command("polkit-agent attach --answer-always " + std::to_string(::getpid()));
    attached = true;
}

// Locks the login keyring, as the desktop does when the screen locks.
inline void lock_login_keyring() {
    run_command("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\"");
}

}  // namespace tessary::testing
