#pragma once
// A key credential service that answers from a script and records every call. Tests only: the
// program never links it (a scripted signature would make the page's sealing key public).

#include "platform/key_credential.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessary::testing {

using platform::KeyCredentialFailure;
using platform::KeyCredentialStatus;

// One scripted answer: a status, or a failure thrown instead, or Success without its object.
struct ScriptedAnswer {
    KeyCredentialStatus status = KeyCredentialStatus::Success;
    std::optional<KeyCredentialFailure> failure;
    bool without_object = false;

    static ScriptedAnswer with(KeyCredentialStatus value) {
        ScriptedAnswer answer;
        answer.status = value;
        return answer;
    }
};

class ScriptedKeyCredentialManager final : public platform::KeyCredentialManager {
public:
    // Unscripted, `open` answers from the double's own store: NotFound until a create, Success
    // after it, NotFound again after a remove.
    std::optional<ScriptedAnswer> open_answer;
    ScriptedAnswer create_answer;
    ScriptedAnswer sign_answer;
    std::optional<KeyCredentialFailure> supported_failure;
    bool supported = true;
    std::optional<KeyCredentialFailure> remove_failure;
    // How long a create takes, to widen the window two concurrent callers could meet in.
    std::chrono::milliseconds create_delay{0};
    // A signature in progress waits until release_signing(), or until the key is removed
    // under it; a key removed under a signature fails it as the keyring does.
    bool hold_signing = false;
    // A look-up in progress waits until release_open(): a caller that holds on to the key while
    // the keyring finds it.
    bool hold_open = false;

    static std::vector<std::uint8_t> signature_of(std::span<const std::uint8_t> data, int key) {
        std::vector<std::uint8_t> signature(64);
        for (std::size_t i = 0; i < signature.size(); ++i)
            signature[i] = static_cast<std::uint8_t>(data[i % data.size()] + key + static_cast<int>(i));
        return signature;
    }

    std::vector<std::string> calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }
    int keys_made() const {
        const std::lock_guard lock(mutex_);
        return keys_made_;
    }
    // Adds a call of another double to the list, in order with this one's.
    void note(std::string call) { record(std::move(call)); }

    // Waits until the calls so far satisfy `done`; false after the hang limit.
    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kHangLimit, [&] { return done(calls_); });
    }
    // Waits until `call` has been made `count` times.
    bool wait_for_call(const std::string& call, std::ptrdiff_t count) {
        return wait_until([&](const auto& calls) { return std::count(calls.begin(), calls.end(), call) >= count; });
    }
    void release_signing() {
        const std::lock_guard lock(mutex_);
        signing_released_ = true;
        changed_.notify_all();
    }
    void release_open() {
        const std::lock_guard lock(mutex_);
        open_released_ = true;
        changed_.notify_all();
    }

    bool is_supported() override {
        record("is_supported");
        if (supported_failure) throw *supported_failure;
        return supported;
    }

    platform::KeyCredentialRetrievalResult open(std::string_view name) override {
        record("open " + std::string(name));
        std::optional<ScriptedAnswer> answer;
        {
            std::unique_lock lock(mutex_);
            if (hold_open) changed_.wait(lock, [&] { return open_released_; });
            answer = open_answer;
            if (!answer) answer = ScriptedAnswer::with(key_ ? KeyCredentialStatus::Success : KeyCredentialStatus::NotFound);
        }
        return retrieval(*answer);
    }

    platform::KeyCredentialRetrievalResult request_create(std::string_view name,
                                                          platform::KeyCredentialCreationOption option) override {
        record("create " + std::string(name) +
               (option == platform::KeyCredentialCreationOption::ReplaceExisting ? " ReplaceExisting" : " FailIfExists"));
        std::this_thread::sleep_for(create_delay);
        if (!create_answer.failure && create_answer.status == KeyCredentialStatus::Success) {
            const std::lock_guard lock(mutex_);
            key_ = ++keys_made_;
        }
        return retrieval(create_answer);
    }

    void remove(std::string_view name) override {
        record("remove " + std::string(name));
        if (remove_failure) throw *remove_failure;
        const std::lock_guard lock(mutex_);
        key_ = 0;
        changed_.notify_all();
    }

private:
    class Credential final : public platform::KeyCredential {
    public:
        Credential(ScriptedKeyCredentialManager& owner, int key) : owner_(owner), key_(key) {}
        platform::KeyCredentialOperationResult request_sign(std::span<const std::uint8_t> data) override {
            owner_.record("sign " + std::string(data.begin(), data.end()));
            if (owner_.hold_signing) {
                std::unique_lock lock(owner_.mutex_);
                owner_.changed_.wait(lock, [&] { return owner_.signing_released_ || owner_.key_ == 0; });
                if (owner_.key_ == 0) throw KeyCredentialFailure("Object does not exist at path “/org/freedesktop/secrets/collection/login/1”");
            }
            const ScriptedAnswer& answer = owner_.sign_answer;
            if (answer.failure) throw *answer.failure;
            if (answer.status != KeyCredentialStatus::Success || answer.without_object) return {answer.status, std::nullopt};
            return {answer.status, platform::SecretBytes(signature_of(data, key_))};
        }

    private:
        ScriptedKeyCredentialManager& owner_;
        int key_;
    };

    platform::KeyCredentialRetrievalResult retrieval(const ScriptedAnswer& answer) {
        if (answer.failure) throw *answer.failure;
        if (answer.status != KeyCredentialStatus::Success || answer.without_object) return {answer.status, nullptr};
        const std::lock_guard lock(mutex_);
        return {answer.status, std::make_unique<Credential>(*this, key_)};
    }

    void record(std::string call) {
        const std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool signing_released_ = false;
    bool open_released_ = false;
    std::vector<std::string> calls_;
    int key_ = 0;  // 0: no credential; otherwise the number of the key that signs
    int keys_made_ = 0;
};

}  // namespace tessary::testing
