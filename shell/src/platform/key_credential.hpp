#pragma once
// The key credential service: one signing key per name, kept for the user across runs, that
// signs only after the user has been asked. The program's Windows Hello commands talk to it
// through this interface; each operating system has one implementation, and the tests have a
// scripted one of their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::platform {

// Bytes that must not outlive their use: a key's seed or a signature (whose digest is the key
// that seals the identity on disk). Wiped when destroyed or overwritten; never copied
// implicitly, so the only copies are the ones made on purpose.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<const std::uint8_t> bytes);
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    [[nodiscard]] std::span<const std::uint8_t> view() const { return bytes_; }
    [[nodiscard]] std::size_t size() const { return bytes_.size(); }
    [[nodiscard]] bool empty() const { return bytes_.empty(); }

private:
    void wipe() noexcept;
    std::vector<std::uint8_t> bytes_;
};

// The service's status values; values outside the named ones can arrive and are kept as they
// are.
enum class KeyCredentialStatus : std::int32_t {
    Success = 0,
    UnknownError = 1,
    NotFound = 2,
    UserCanceled = 3,
    UserPrefersPassword = 4,
    CredentialAlreadyExists = 5,
    SecurityDeviceLocked = 6,
};

enum class KeyCredentialCreationOption : std::int32_t {
    ReplaceExisting = 0,
    FailIfExists = 1,
};

// A call to the service failed (the service cannot be reached, refused the call, or answered
// without the object it should have). The message is the platform's own, possibly empty;
// it never holds key material.
class KeyCredentialFailure : public std::runtime_error {
public:
    explicit KeyCredentialFailure(const std::string& message, std::optional<std::uint32_t> code = std::nullopt)
        : std::runtime_error(message), code_(code) {}
    [[nodiscard]] std::optional<std::uint32_t> code() const { return code_; }

private:
    std::optional<std::uint32_t> code_;
};

struct KeyCredentialOperationResult {
    KeyCredentialStatus status = KeyCredentialStatus::UnknownError;
    std::optional<SecretBytes> result;  // the signature, with Success
};

class KeyCredential {
public:
    virtual ~KeyCredential() = default;
    // Asks the user (when the service wants to) and signs the bytes. Throws KeyCredentialFailure.
    virtual KeyCredentialOperationResult request_sign(std::span<const std::uint8_t> data) = 0;
};

struct KeyCredentialRetrievalResult {
    KeyCredentialStatus status = KeyCredentialStatus::UnknownError;
    std::unique_ptr<KeyCredential> credential;  // with Success
};

// Every operation blocks until the service has answered; each throws KeyCredentialFailure when
// the call itself fails.
class KeyCredentialManager {
public:
    virtual ~KeyCredentialManager() = default;
    virtual bool is_supported() = 0;
    // Finds the credential without asking the user anything.
    virtual KeyCredentialRetrievalResult open(std::string_view name) = 0;
    // Asks the user, makes a new key and keeps it under the name.
    virtual KeyCredentialRetrievalResult request_create(std::string_view name, KeyCredentialCreationOption option) = 0;
    virtual void remove(std::string_view name) = 0;
};

// The implementation of this operating system (the user's keyring over the Secret Service).
std::unique_ptr<KeyCredentialManager> make_key_credential_manager();

}  // namespace tessary::platform
