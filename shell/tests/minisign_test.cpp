// The signature check of update packages, against signatures made by the minisign tool.

#include "framework/minisign.hpp"
#include "update_service.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <functional>

namespace {

using namespace tessary::framework;
using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::TestPki;
using tessary::testing::write_file;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Splits at the newline and drops it. A final newline adds no empty last entry ("a\nb\n" gives a
// and b), while blank lines in between are kept, so an index into the result is the line's
// position in the file, from 0.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        // The last line without a newline needs its own branch: npos + 1 wraps to 0, and the loop
        // would start again at the first line and never end.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Undoes lines_of for text that ends in a newline; a last line without one gains it here.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// Nothing when the signature file verifies over the data with the key file, else the reason.
std::optional<std::string> check(const std::string& key_file, const std::string& signature_file, const std::string& data) {
    // The key is parsed first, so with both files bad the reason returned is the key's. The
    // std::get calls at the end would throw on a variant that holds the error string, which the
    // two early returns rule out.
    const auto key = parse_minisign_public_key(key_file);
    if (const auto* error = std::get_if<std::string>(&key)) return *error;
    const auto signature = parse_minisign_signature(signature_file);
    if (const auto* error = std::get_if<std::string>(&signature)) return *error;
    return verify_minisign(std::get<MinisignPublicKey>(key), std::get<MinisignSignature>(signature), bytes_of(data));
}

bool minisign_accepts(const TestPki& pki, const std::filesystem::path& data, const std::string& signature_file) {
    const auto path = data.string() + ".check.minisig";
    write_file(path, signature_file);
    const std::string command = "minisign -V -q -p '" + pki.public_key_file.string() + "' -m '" + data.string() +
                                "' -x '" + path + "' >/dev/null 2>&1";
    // Zero means that the tool ran and accepted. A tool that cannot be started also gives false,
    // so it is the cases expecting true that show it is there.
    return std::system(command.c_str()) == 0;
}

class MinisignTest : public ::testing::Test {
protected:
    // Members are initialised in this order, and the later ones need the earlier: pki is built on
    // dir's path, key_file is read from pki's file, and data_file lies in dir.
    TempDir dir;
    TestPki pki{dir.path()};
    std::string key_file = read_file(pki.public_key_file);
    std::string data = "the package\n";
    std::filesystem::path data_file = dir.path() / "package";

    void SetUp() override { write_file(data_file, data); }
    std::string signature_file(bool legacy, const std::string& comment = "timestamp:1\tfile:p\tversion:1.0.1") {
        return text_of(*decode_base64(pki.sign(data_file, comment, legacy)));
    }
};

TEST(Base64, DecodesOnlyTheCanonicalForm) {
    EXPECT_EQ(text_of(*decode_base64("aGk=")), "hi");
    EXPECT_EQ(text_of(*decode_base64("aGVsbG8h")), "hello!");
    EXPECT_EQ(text_of(*decode_base64("")), "");
    // "aGl=" is the subtle one: three characters carry 18 bits for two bytes, and the 2 left over
    // must be zero. "k" is 100100 and "l" is 100101, so a lax decoder would read both as "hi". The
    // others have missing, misplaced or surplus padding, or characters outside the alphabet.
    for (const char* loose : {"aGk", "aGl=", "aG k=", "aGk=\n", "a===", "aGk=aGk=", "aG=k", "aGk*"})
        EXPECT_FALSE(decode_base64(loose)) << loose;
    const std::vector<std::uint8_t> all = {0, 1, 2, 250, 251, 252, 253, 254, 255, 62};
    // Lengths 0 to 10 meet each padding: one byte over a multiple of three ends in "==", two in
    // "=", none over in nothing. The high bytes bring in the last two characters of the alphabet:
    // 250 starts a group with "+", 253 with "/".
    for (std::size_t n = 0; n <= all.size(); ++n) {
        const std::vector<std::uint8_t> part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(*decode_base64(encode_base64(part)), part);
    }
}

TEST_F(MinisignTest, ThePrehashedFormVerifiesAsMinisignDoes) {
    const auto file = signature_file(false);
    // Two base64 characters show 12 bits: the whole "E" and the upper half of the next byte. That
    // half is 0100 for "D" and 0110 for "d", which gives "RU" here and "RW" for the legacy form.
    EXPECT_EQ(lines_of(file)[1].substr(0, 2), "RU");  // "ED"
    EXPECT_TRUE(minisign_accepts(pki, data_file, file));
    EXPECT_EQ(check(key_file, file, data), std::nullopt);
    const auto parsed = std::get<MinisignSignature>(parse_minisign_signature(file));
    EXPECT_EQ(parsed.trusted_comment, "timestamp:1\tfile:p\tversion:1.0.1");
}

// The algorithm bytes are not signed. Were the legacy form ("Ed", the data signed itself)
// accepted, a release signature relabelled "Ed" would verify over the 64-byte BLAKE2b digest of
// its package, and that digest would pass as a package nobody signed. Only "ED" is accepted.
TEST_F(MinisignTest, OnlyThePrehashedFormIsAccepted) {
    const auto legacy = signature_file(true);
    EXPECT_EQ(lines_of(legacy)[1].substr(0, 2), "RW");  // "Ed"
    // The tool takes this file, so the refusal below is due to the legacy form and not to a
    // damaged signature.
    EXPECT_TRUE(minisign_accepts(pki, data_file, legacy));
    EXPECT_NE(check(key_file, legacy, data), std::nullopt);

    auto relabelled = lines_of(signature_file(false));
    auto bytes = *decode_base64(relabelled[1]);
    // Only the second algorithm byte changes; the key id and the signature stay as the tool made
    // them.
    bytes[1] = 'd';
    relabelled[1] = encode_base64(bytes);
    std::array<std::uint8_t, 64> digest{};
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr), 1);
    EXPECT_NE(check(key_file, joined(relabelled), std::string(digest.begin(), digest.end())), std::nullopt);
}

TEST_F(MinisignTest, RefusesWhatMinisignRefuses) {
    TempDir other_dir;
    const auto other_key = other_dir.path() / "other.key";
    // -W makes the key without a password, so the tool has nothing to ask for while the test runs.
    ASSERT_EQ(std::system(("minisign -G -W -p '" + (other_dir.path() / "other.pub").string() + "' -s '" +
                           other_key.string() + "' >/dev/null 2>&1")
                              .c_str()),
              0);

    // Rewrites the signature line's bytes.
    const auto patch = [](std::string file, const std::function<void(std::vector<std::uint8_t>&)>& change) {
        // The changed bytes are encoded afresh, so the line stays canonical base64 and a case
        // fails for its bytes, not for its encoding.
        auto lines = lines_of(file);
        auto bytes = *decode_base64(lines[1]);
        change(bytes);
        lines[1] = encode_base64(bytes);
        return joined(lines);
    };

    {
        const auto good = signature_file(false);
        const auto own_id = *decode_base64(lines_of(good)[1]);
        const auto foreign = text_of(*decode_base64(pki.sign(data_file, "version:1.0.1", false, other_key)));
        struct Case {
            const char* name;
            std::string signature;
            std::string data;
        };
        // The decoded line is 2 algorithm bytes, 8 bytes of key id, then the signature. Copying
        // bytes 2 to 9 from our own signature makes the foreign one name our key, so a comparison
        // of ids cannot be what refuses it. Byte 20 lies inside the signature itself.
        const Case cases[] = {
            {"flipped package", good, "the packagf\n"},
            {"truncated package", good, "the package"},
            {"extended package", good, "the package\n\n"},
            {"another key", foreign, data},
            {"another key's signature under our key id",
             patch(foreign, [&](auto& b) { std::copy_n(own_id.begin() + 2, 8, b.begin() + 2); }), data},
            {"relabelled algorithm", patch(good, [](auto& b) { b[1] = b[1] == 'D' ? 'd' : 'D'; }), data},
            {"flipped signature", patch(good, [](auto& b) { b[20] ^= 1; }), data},
            {"edited trusted comment",
             [&] {
                 auto lines = lines_of(good);
                 lines[2] = "trusted comment: timestamp:1\tfile:p\tversion:9.9.9";
                 return joined(lines);
             }(),
             data},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // The tool reads the package from disk and check takes it from memory; writing c.data
            // first gives both the same bytes.
            write_file(dir.path() / "candidate", c.data);
            EXPECT_FALSE(minisign_accepts(pki, dir.path() / "candidate", c.signature));
            EXPECT_NE(check(key_file, c.signature, c.data), std::nullopt);
        }
    }
}

TEST_F(MinisignTest, RefusesMalformedFiles) {
    const auto good = signature_file(false);
    const auto lines = lines_of(good);
    // Works on a copy of the lines, so each case departs from the good file in one line only.
    const auto with_line = [&](std::size_t index, const std::string& text) {
        auto changed = lines;
        changed[index] = text;
        return joined(changed);
    };
    auto signature = *decode_base64(lines[1]);
    signature[0] = 'X';
    auto short_signature = *decode_base64(lines[1]);
    // Removed after decoding and encoded again below, so the base64 is in order and the length
    // alone is wrong. The same goes for the byte added to the global signature.
    short_signature.pop_back();
    auto long_global = *decode_base64(lines[3]);
    long_global.push_back(0);
    const std::pair<const char*, std::string> cases[] = {
        {"unknown algorithm", with_line(1, encode_base64(signature))},
        {"short signature", with_line(1, encode_base64(short_signature))},
        {"long global signature", with_line(3, encode_base64(long_global))},
        {"no global signature", joined({lines[0], lines[1], lines[2]})},
        {"extra line", good + "more\n"},
        {"loose base64 (blank)", with_line(1, " " + lines[1])},
        {"loose base64 (no padding)", with_line(3, lines[3].substr(0, lines[3].find('=')))},
        {"no trusted comment line", with_line(2, "comment: version:1.0.1")},
        {"no untrusted comment line", with_line(0, "signature")},
    };
    for (const auto& [name, file] : cases) {
        SCOPED_TRACE(name);
        EXPECT_NE(check(key_file, file, data), std::nullopt);
    }

    // The key file is held to the same rules.
    const auto key_lines = lines_of(key_file);
    // Signatures carry "ED" but the key file carries "Ed", so the marker that is right for a
    // signature must be refused in a key.
    auto key = *decode_base64(key_lines[1]);
    key[1] = 'D';
    EXPECT_NE(check(joined({key_lines[0], encode_base64(key)}), good, data), std::nullopt);
    EXPECT_NE(check(joined({key_lines[0], key_lines[1] + "="}), good, data), std::nullopt);
}

TEST(SignedVersion, IsTheVersionFieldOfTheTrustedComment) {
    EXPECT_EQ(signed_version("timestamp:1\tfile:p\tversion:1.0.1"), "1.0.1");
    // The first version field wins, and its "v" is kept as written.
    EXPECT_EQ(signed_version("version:v1.0.1\tversion:2"), "v1.0.1");
    // Only tabs separate fields. With a blank the text is one field that starts with "timestamp:",
    // so it holds no version.
    EXPECT_EQ(signed_version("timestamp:1 version:1.0.1"), std::nullopt);
    EXPECT_EQ(signed_version("timestamp:1\tfile:p"), std::nullopt);
    EXPECT_EQ(signed_version(""), std::nullopt);
}

}  // namespace
