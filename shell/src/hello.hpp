#pragma once
// Windows Hello for the vault page: the key credential named after the product signs one fixed
// challenge, and the page turns that signature into the key that seals the identity on disk.
// The bodies here block on the key credential service; the commands run them on the async
// runtime's blocking pool.

#include "context.hpp"
#include "platform/key_credential.hpp"
#include "platform/prompt_window.hpp"
#include "platform/user_verifier.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessary {

// The key credential's name: the product's name, the same on every device.
inline constexpr std::string_view kHelloCredentialName = config::kProductName;

// The data the credential signs. It must never change: the page's sealing key is the digest of
// the signature over exactly these 42 bytes, so any other text makes every stored Windows Hello
// copy on every device unreadable.
inline constexpr std::string_view kHelloChallenge = "tessary/key-credential/challenge/v1:unlock";
static_assert(kHelloChallenge.size() == 42);

// The failure word or text of a status; none for Success (the operation goes on).
std::optional<std::string> hello_status_word(platform::KeyCredentialStatus status);

// The text for a failed platform call: its own message, or, when that is empty,
// "Windows Hello failed (0x…)." with its code (0 when it has none).
std::string hello_error_text(const platform::KeyCredentialFailure& failure);

// Either the signature or the one failure text the page sees.
using HelloSignAnswer = std::variant<platform::SecretBytes, std::string>;

// Starts a prompt raiser; throws when it cannot, which fails the blocking task.
using PromptRaiserSpawner = std::function<void()>;

// Blocking bodies of the three commands. Available only when the key credential service is
// there and the system can check the person: a key that anyone at the desk could use is not
// offered.
bool hello_available_blocking(platform::KeyCredentialManager& manager, platform::UserVerifier& verifier);
// The person is checked by `verifier` before every use of the key: before it is made, and
// before it signs; without a key and without `create` the answer is "missing", asking nobody.
// Signing and forgetting take turns in the process, one at a time: two concurrent first-time
// calls would otherwise both create a key, and the page would seal under one while the other
// stays stored; and a key deleted halfway through a signature would fail it with the keyring's
// raw words instead of "missing".
HelloSignAnswer hello_sign_blocking(platform::KeyCredentialManager& manager, platform::UserVerifier& verifier,
                                    bool create, const PromptRaiserSpawner& spawn_raiser);
// A signature that began before forgetting, or while it runs, is for the key going away: one
// that waits for the person has its check canceled, and one that waits for the key, or holds
// it while the keyring looks it up, asks nobody afterwards; each answers "canceled". So
// forgetting never waits behind a person; the key is deleted once no signature uses it.
void hello_forget_blocking(platform::KeyCredentialManager& manager, platform::UserVerifier& verifier);

// The raiser's sense of time, replaceable in tests.
class RaiserClock {
public:
    virtual ~RaiserClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

inline constexpr std::chrono::milliseconds kRaiserInterval{100};
inline constexpr std::chrono::milliseconds kRaiserLifetime{5000};

// Looks for the prompt at once and then every 100 ms while less than 5 s have passed; raises
// the first one found and ends. Failures are silent.
void raise_hello_prompt(platform::PromptWindowFinder& finder, RaiserClock& clock);

// Starts `raise_hello_prompt` on a detached thread of its own, with this desktop's finder.
// Throws std::runtime_error("failed to spawn thread") when the thread cannot be started.
void spawn_prompt_raiser();

}  // namespace tessary
