#pragma once
// The system's check that the person at the computer is the signed-in user (their password,
// or whatever else the system's authentication offers), asked before every use of the key
// credential. The keyring alone is no such check: while it is unlocked, which is the normal
// state of a desktop session, it hands the key out without asking anyone. Each operating system
// has one implementation; the tests have a scripted one of their own.

#include "key_credential.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace tessary::platform {

class UserVerifier {
public:
    virtual ~UserVerifier() = default;
    // Whether the system can ask at all. Throws KeyCredentialFailure when it cannot be reached
    // or does not answer in time.
    virtual bool is_available() = 0;
    // Asks the person and waits for the answer: Success when they proved who they are,
    // UserCanceled when they did not (a wrong password, a dismissed prompt, no answer in time,
    // or the check was canceled). Throws KeyCredentialFailure when nobody could be asked; that
    // is never a pass.
    // `wanted` is asked once the check is known to cancel(), before anyone is asked; when it
    // answers false the check ends as UserCanceled at once, asking nobody. Whoever cancels
    // makes it false first and then calls cancel(): a check that begins just then either is
    // ended by that cancel() or sees `wanted` false, and never slips between the two.
    virtual KeyCredentialStatus request_verification(const std::function<bool()>& wanted) = 0;
    KeyCredentialStatus request_verification() {
        return request_verification([] { return true; });
    }
    // Ends every request_verification() that waits for the person's answer now, as
    // UserCanceled, and takes its question back; returns once each of them has let go of the
    // system's service. For the end of the program, and for a key that is about to be
    // forgotten. Checks asked for afterwards go ahead as usual, unless their `wanted` says no.
    virtual void cancel() = 0;
};

// The action the program's policy file declares; every check is for it.
inline constexpr std::string_view kUnlockAction = "app.tessary.desktop.unlock";

// How long a check waits for the system's answer before it gives up.
struct VerifierLimits {
    // Whether the system can ask: a working polkit answers in milliseconds, also when the bus
    // starts it on demand. The vault page's status waits for this answer on every screen it
    // draws, so a polkit that hangs (stuck in a rule, restarting) must cost seconds, not the
    // page: past the limit the answer is "no", and Windows Hello is simply not offered.
    std::chrono::milliseconds availability{std::chrono::seconds(5)};
    // The person's answer: time to read the prompt, find the password and type it, as long as
    // a password prompt of the system itself waits (sudo's). Past it the check ends as
    // canceled, and the prompt is taken back.
    std::chrono::milliseconds verification{std::chrono::minutes(5)};
};

// The implementation of this operating system (polkit on the system bus), checking `action`
// for this process.
std::unique_ptr<UserVerifier> make_user_verifier(std::string_view action = kUnlockAction,
                                                 VerifierLimits limits = VerifierLimits{});

}  // namespace tessary::platform
