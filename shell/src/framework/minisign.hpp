#pragma once
// Verification of minisign signatures (Ed25519), as update packages carry them.
//
// Public-key file: an "untrusted comment:" line, then base64 of "Ed" || key id (8) || key (32).
// Signature file: an "untrusted comment:" line; base64 of algorithm (2) || key id (8) ||
// signature (64); a "trusted comment: " line; base64 of the global signature over signature ||
// trusted comment. Only the algorithm "ED" is accepted, whose signature covers the BLAKE2b-512
// digest of the data (what the signing tool makes by default). The algorithm bytes are signed by
// nothing: were the legacy "Ed" (the data signed itself) accepted too, a release signature
// relabelled "Ed" would verify over that 64-byte digest, and the digest would pass as data.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessary::framework {

// Strict standard base64: padded to a multiple of four, no blanks or line breaks, and the
// unused bits of the last group zero, so every value has exactly one accepted text.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);
std::string encode_base64(std::span<const std::uint8_t> bytes);

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    std::array<std::uint8_t, 8> key_id{};  // the signature covers BLAKE2b-512 of the data
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// Each returns the parsed value or a text for people saying what is wrong.
std::variant<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file_text);
std::variant<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text);

// Checks the signature over the data and the global signature over the trusted comment.
// Returns nothing when both hold, else the reason.
std::optional<std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                           std::span<const std::uint8_t> data);

// The "version:" field of a trusted comment (tab-separated fields), if there is one.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace tessary::framework
