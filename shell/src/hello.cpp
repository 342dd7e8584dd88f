#include "hello.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace tessary {

namespace {

using platform::KeyCredentialFailure;
using platform::KeyCredentialStatus;

constexpr std::string_view kDidNotWork = "Windows Hello didn't work. Unlock with your Elvane password.";
constexpr std::string_view kLockedOut = "Windows Hello is locked after too many tries. Unlock with your Elvane password.";

std::span<const std::uint8_t> challenge_bytes() {
    return {reinterpret_cast<const std::uint8_t*>(kHelloChallenge.data()), kHelloChallenge.size()};
}

// One use of the key at a time in the process: making it, signing with it, deleting it.
std::mutex key_use;

// Forgetting's claim on the key: every forgetting begun so far, and those not yet done. A
// signature that began before a forgetting, or while one is under way, is for a key on its way
// out: it asks nobody, whether it waits for the key or already holds it.
std::atomic<std::uint64_t> forgets_begun{0};
std::atomic<int> forgets_running{0};

class ForgetRunning {
public:
    ForgetRunning() {
        ++forgets_running;
        ++forgets_begun;
    }
    ~ForgetRunning() { --forgets_running; }
    ForgetRunning(const ForgetRunning&) = delete;
    ForgetRunning& operator=(const ForgetRunning&) = delete;
};

class SteadyClock final : public RaiserClock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::optional<std::string> hello_status_word(KeyCredentialStatus status) {
    switch (status) {
        case KeyCredentialStatus::Success: return std::nullopt;
        case KeyCredentialStatus::NotFound: return std::string("missing");
        case KeyCredentialStatus::UserCanceled:
        case KeyCredentialStatus::UserPrefersPassword: return std::string("canceled");
        case KeyCredentialStatus::SecurityDeviceLocked: return std::string(kLockedOut);
        case KeyCredentialStatus::UnknownError:
        case KeyCredentialStatus::CredentialAlreadyExists: break;
    }
    return std::string(kDidNotWork);
}

std::string hello_error_text(const KeyCredentialFailure& failure) {
    std::string message = failure.what();
    if (!message.empty()) return message;
    char code[16];
    std::snprintf(code, sizeof code, "%x", static_cast<unsigned>(failure.code().value_or(0)));
    return "Windows Hello failed (0x" + std::string(code) + ").";
}

bool hello_available_blocking(platform::KeyCredentialManager& manager, platform::UserVerifier& verifier) {
    try {
        return manager.is_supported() && verifier.is_available();
    } catch (const KeyCredentialFailure&) {
        return false;
    }
}

HelloSignAnswer hello_sign_blocking(platform::KeyCredentialManager& manager, platform::UserVerifier& verifier,
                                    bool create, const PromptRaiserSpawner& spawn_raiser) {
    const std::uint64_t forgets_before = forgets_begun.load();
    const auto wanted = [forgets_before] { return forgets_running.load() == 0 && forgets_begun.load() == forgets_before; };
    const std::lock_guard lock(key_use);
    if (!wanted()) return std::string("canceled");
    try {
        auto retrieved = manager.open(kHelloCredentialName);
        const bool make = create && retrieved.status == KeyCredentialStatus::NotFound;
        if (make || retrieved.status == KeyCredentialStatus::Success) {
            if (auto word = hello_status_word(verifier.request_verification(wanted))) return *word;
        }
        if (make) {
            spawn_raiser();
            retrieved = manager.request_create(kHelloCredentialName,
                                               platform::KeyCredentialCreationOption::ReplaceExisting);
        }
        if (auto word = hello_status_word(retrieved.status)) return *word;
        if (!retrieved.credential) throw KeyCredentialFailure("");

        spawn_raiser();
        auto signed_result = retrieved.credential->request_sign(challenge_bytes());
        if (auto word = hello_status_word(signed_result.status)) return *word;
        if (!signed_result.result) throw KeyCredentialFailure("");
        return std::move(*signed_result.result);
    } catch (const KeyCredentialFailure& failure) {
        return hello_error_text(failure);
    }
}

void hello_forget_blocking(platform::KeyCredentialManager& manager, platform::UserVerifier& verifier) {
    // First the claim, then the cancel: a check that starts in between sees the claim.
    const ForgetRunning running;
    verifier.cancel();
    const std::lock_guard lock(key_use);
    try {
        manager.remove(kHelloCredentialName);
    } catch (const KeyCredentialFailure&) {
        // A missing credential, a locked keyring or no keyring at all: nothing to forget here.
    }
}

void raise_hello_prompt(platform::PromptWindowFinder& finder, RaiserClock& clock) {
    const auto start = clock.now();
    while (clock.now() - start < kRaiserLifetime) {
        if (const auto window = finder.find()) {
            (void)finder.raise(*window);
            return;
        }
        clock.sleep_for(kRaiserInterval);
    }
}

void spawn_prompt_raiser() {
    try {
        std::thread([] {
            // Nothing may escape a detached thread: an escaping exception would end the program.
            try {
                SteadyClock clock;
                const auto finder = platform::make_prompt_window_finder();
                raise_hello_prompt(*finder, clock);
            } catch (...) {
            }
        }).detach();
    } catch (const std::system_error&) {
        throw std::runtime_error("failed to spawn thread");
    }
}

}  // namespace tessary
