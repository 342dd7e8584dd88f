#pragma once
// A user check that answers from a script and notes each request in a key credential double's
// call list, when it is given one, so a test sees where the check falls among the key's calls.
// Tests only: the program never links it (a check that always passes would make the key
// anyone's).

#include "platform/user_verifier.hpp"
#include "scripted_key_credential.hpp"

#include <optional>

namespace tessary::testing {

class ScriptedUserVerifier final : public platform::UserVerifier {
public:
    explicit ScriptedUserVerifier(ScriptedKeyCredentialManager* calls = nullptr) : calls_(calls) {}

    bool available = true;
    std::optional<KeyCredentialFailure> available_failure;
    KeyCredentialStatus answer = KeyCredentialStatus::Success;
    std::optional<KeyCredentialFailure> failure;

    bool is_available() override {
        if (calls_ != nullptr) calls_->note("verifier available");
        if (available_failure) throw *available_failure;
        return available;
    }

    KeyCredentialStatus request_verification() override {
        if (calls_ != nullptr) calls_->note("verify");
        if (failure) throw *failure;
        return answer;
    }

private:
    ScriptedKeyCredentialManager* calls_;
};

}  // namespace tessary::testing
