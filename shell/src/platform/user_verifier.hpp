#pragma once
// The system's check that the person at the computer is the signed-in user (their password,
// or whatever else the system's authentication offers), asked before every use of the key
// credential. The keyring alone is no such check: while it is unlocked, which is the normal
// state of a desktop session, it hands the key out without asking anyone. Each operating system
// has one implementation; the tests have a scripted one of their own.

#include "key_credential.hpp"

#include <memory>
#include <string_view>

namespace tessary::platform {

class UserVerifier {
public:
    virtual ~UserVerifier() = default;
    // Whether the system can ask at all. Throws KeyCredentialFailure when it cannot be reached.
    virtual bool is_available() = 0;
    // Asks the person and waits for the answer: Success when they proved who they are,
    // UserCanceled when they did not (a wrong password, a dismissed prompt). Throws
    // KeyCredentialFailure when nobody could be asked; that is never a pass.
    virtual KeyCredentialStatus request_verification() = 0;
};

// The action the program's policy file declares; every check is for it.
inline constexpr std::string_view kUnlockAction = "app.tessary.desktop.unlock";

// The implementation of this operating system (polkit on the system bus), checking `action`
// for this process.
std::unique_ptr<UserVerifier> make_user_verifier(std::string_view action = kUnlockAction);

}  // namespace tessary::platform
