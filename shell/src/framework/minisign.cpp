/*
 * Turns minisign text files into fixed-size keys and signatures, then checks data against them.
 * Both parsers split the text into lines, demand an exact line count and decoded length, and only
 * then cut fields out by offset; a failure comes back as text in the variant. verify_minisign
 * takes the two parsed values and reports the first check that fails. signed_version checks no
 * signature itself, so its answer is only as good as an earlier successful verify_minisign on the
 * same comment.
 */
#include "minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace tessary::framework {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Gives -1 for any character outside the alphabet. '=' is among them, so padding anywhere but at
// the very end makes decode_base64 fail.
int base64_value(char c) {
    const auto at = kAlphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Splits at line feeds; a carriage return before the feed and one final feed are allowed.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // Just one final feed goes, so a further blank line still counts and upsets the parsers' exact
    // line counts. Empty text gives one empty line, not none. The views point into the caller's
    // text and must not outlive it.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    while (true) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Ed25519 hashes internally, so the digest type stays null and the message goes through in a
// single call. Only a result of 1 counts as a match; a mismatch and a library error both give
// false.
bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, const std::array<std::uint8_t, 64>& signature,
                    std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 64> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
        length != digest.size())
        return std::nullopt;
    return digest;
}

// Does no bounds check: the caller must already know that at + N bytes are there, which the
// parsers ensure by testing the decoded size first.
template <std::size_t N>
std::array<std::uint8_t, N> take(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
    return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // Counts at most two trailing '='. A third one falls on a position read as a symbol and is
    // refused by base64_value.
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            // Padding counts as zero bits so that the group still fills 24 bits. "QQ==" gives
            // 0x410000 and keeps one byte, 0x41; "QR==" gives 0x411000, whose low 16 bits are not
            // zero, and is refused.
            const bool pad = last && j >= 4 - padding;
            const int value = pad ? 0 : base64_value(text[i + j]);
            if (value < 0) return std::nullopt;
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        const std::size_t keep = last ? 3 - padding : 3;
        // The bits below the kept bytes must be zero, or two texts would decode alike.
        if (keep < 3 && (group & ((1u << (8 * (3 - keep))) - 1u)) != 0) return std::nullopt;
        for (std::size_t k = 0; k < keep; ++k) out.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * k)));
    }
    return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) group = group << 8 | (k < n ? bytes[i + k] : 0u);
        // n input bytes need n + 1 symbols, and the rest become '='. The single byte 0x41 gives
        // "QQ==".
        for (std::size_t j = 0; j < 4; ++j)
            out += j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 63u] : '=';
    }
    return out;
}

std::variant<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file_text) {
    const auto lines = split_lines(file_text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
        return std::string("the public key is not a minisign public-key file");
    const auto bytes = decode_base64(lines[1]);
    // 42 is 2 algorithm bytes, 8 of key id and 32 of key, which fixes the offsets 2 and 10 below.
    if (!bytes || bytes->size() != 42) return std::string("the public key is not valid base64 of the right length");
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::string("the public key is not an Ed25519 key");
    return MinisignPublicKey{take<8>(*bytes, 2), take<32>(*bytes, 10)};
}

std::variant<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text) {
    const auto lines = split_lines(file_text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
        return std::string("the signature is not a minisign signature file");
    const auto signature = decode_base64(lines[1]);
    // 74 is 2 algorithm bytes, 8 of key id and 64 of signature.
    if (!signature || signature->size() != 74)
        return std::string("the signature line is not valid base64 of the right length");
    MinisignSignature out;
    if ((*signature)[0] != 'E' || (*signature)[1] != 'D')
        return std::string("the signature is not of the prehashed form (\"ED\") this program accepts");
    out.key_id = take<8>(*signature, 2);
    out.signature = take<64>(*signature, 10);
    // Kept without its prefix and line ending, because the global signature covers the comment's
    // text alone.
    out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    const auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64)
        return std::string("the global signature is not valid base64 of the right length");
    out.global_signature = take<64>(*global, 0);
    return out;
}

std::optional<std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                           std::span<const std::uint8_t> data) {
    // The key id is only a label that gives a clearer message for the wrong key; the proof is in
    // the two checks that follow.
    if (signature.key_id != key.key_id) return "the signature was made with another key";
    const auto digest = blake2b512(data);
    if (!digest || !ed25519_verify(key.key, signature.signature, *digest)) return "the signature does not match the package";
    // The signature's 64 bytes come first and the comment follows with no separator. This order
    // must match what was signed, and it ties the comment to this one signature.
    std::vector<std::uint8_t> covered(signature.signature.begin(), signature.signature.end());
    covered.insert(covered.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!ed25519_verify(key.key, signature.global_signature, covered))
        return "the global signature does not match the trusted comment";
    return std::nullopt;
}

// The first matching field wins: "timestamp:1\tversion:2.0" gives "2.0". A bare "version:" gives
// an empty string, which differs from nothing.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
    while (true) {
        const auto end = trusted_comment.find('\t');
        const std::string_view field = trusted_comment.substr(0, end);
        if (field.starts_with("version:")) return std::string(field.substr(8));
        if (end == std::string_view::npos) return std::nullopt;
        trusted_comment.remove_prefix(end + 1);
    }
}

}  // namespace tessary::framework
