#pragma once
// A user check that answers from a script and notes each request in a key credential double's
// call list, when it is given one, so a test sees where the check falls among the key's calls.
// Tests only: the program never links it (a check that always passes would make the key
// anyone's).

#include "platform/user_verifier.hpp"
#include "scripted_key_credential.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace tessary::testing {

class ScriptedUserVerifier final : public platform::UserVerifier {
public:
    explicit ScriptedUserVerifier(ScriptedKeyCredentialManager* calls = nullptr) : calls_(calls) {}

    bool available = true;
    std::optional<KeyCredentialFailure> available_failure;
    KeyCredentialStatus answer = KeyCredentialStatus::Success;
    std::optional<KeyCredentialFailure> failure;
    // The person takes their time: a check waits until it is canceled, and then ends canceled.
    bool waits_for_cancel = false;

    bool is_available() override {
        if (calls_ != nullptr) calls_->note("verifier available");
        if (available_failure) throw *available_failure;
        return available;
    }

    using platform::UserVerifier::request_verification;
    KeyCredentialStatus request_verification(const std::function<bool()>& wanted) override {
        // Known to cancel() from the moment this lock is taken, as a check of the system's is.
        std::unique_lock lock(mutex_);
        if (!wanted()) return KeyCredentialStatus::UserCanceled;  // nobody asked, nothing noted
        if (calls_ != nullptr) calls_->note("verify");
        if (waits_for_cancel) {
            const int seen = cancels_;
            ++waiting_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return cancels_ > seen; });
            --waiting_;
            changed_.notify_all();
            return KeyCredentialStatus::UserCanceled;
        }
        if (failure) throw *failure;
        return answer;
    }

    void cancel() override {
        if (calls_ != nullptr) calls_->note("cancel");
        std::unique_lock lock(mutex_);
        ++cancels_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return waiting_ == 0; });
    }

    // Waits until `count` checks wait for the person; false after the hang limit.
    template <class Duration>
    bool wait_for_waiting(int count, Duration limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return waiting_ >= count; });
    }

    int cancels() {
        std::lock_guard lock(mutex_);
        return cancels_;
    }

private:
    ScriptedKeyCredentialManager* calls_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    int cancels_ = 0;
};

}  // namespace tessary::testing
