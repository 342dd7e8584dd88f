/*
 * Checks the table of brotli-compressed pages that the build generates from the fixture list, by
 * comparing it with the fixture files on disk and with hashes computed by the openssl command. The
 * tests go from the stored entries to the script hashes, then to the lookup of request paths and
 * the served responses, and end with the policy text that takes in the hashes. Each test that
 * needs the table builds its own, so they share no state and can run in any order.
 */
#include "context.hpp"
#include "page_files.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace tessary::config {
// Declared outside the unnamed namespace below, which would give it internal linkage and keep it
// from linking with the generated definition.
PageFiles fixture_page_files();  // generated from fixtures/page-files.txt at build time
}

namespace {

using tessary::config::PageFiles;
using tessary::testing::quoted;
using tessary::testing::run_command;
namespace fs = std::filesystem;

const fs::path kFixtures = TESSARY_FIXTURES;
const fs::path kPages = kFixtures / "pages";

// Binary mode and stream-buffer iterators keep line ends and blanks as they are. A file that
// cannot be opened reads as an empty string.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The hash source of a file's text as OpenSSL's command line computes it, after `filter`.
std::string openssl_source(const fs::path& file, const std::string& filter = "cat") {
    // -w0 keeps the base64 on one line with no newline after it, so the closing quote follows
    // directly.
    return "'sha256-" +
           run_command(filter + " < " + quoted(file.string()) + " | openssl dgst -sha256 -binary | base64 -w0") + "'";
}

std::vector<std::string> listed_keys() {
    std::ifstream list(kFixtures / "page-files.txt");
    std::vector<std::string> keys;
    for (std::string line; std::getline(list, line);) {
        // Lines that do not start with a slash, blank ones included, are not keys and are skipped.
        if (!line.empty() && line.front() == '/') keys.push_back(line);
    }
    return keys;
}

TEST(PageTable, HoldsExactlyTheListedFilesAndRoundTripsThemThroughBrotli) {
    const PageFiles pages = tessary::config::fixture_page_files();
    const auto keys = listed_keys();
    // Guards the loop below, which would check nothing if the list could not be read. Equal sizes
    // together with each key being found leave no room for an entry that is not listed.
    ASSERT_EQ(keys.size(), 9u);
    EXPECT_EQ(pages.size(), keys.size());
    EXPECT_EQ(pages.find("/unlisted.js"), nullptr);

    // substr(1) drops the key's leading slash: joined to an absolute path, kPages would be
    // discarded and the file looked for at the root.
    for (const std::string& key : keys) {
        const auto* file = pages.find(key);
        ASSERT_NE(file, nullptr) << key;
        EXPECT_EQ(file->key, key);
        // Every byte comes back, line ends and binary content included.
        EXPECT_EQ(tessary::config::decompress(*file), read_bytes(kPages / key.substr(1))) << key;
    }
}

TEST(PageTable, DamagedEntriesAreRefusedRatherThanServedShort) {
    const PageFiles pages = tessary::config::fixture_page_files();
    const auto& file = *pages.find("/host.js");

    auto truncated = file;
    // The entry is a copy whose view is shortened by one byte; the table's own data is not
    // touched. Here the stream breaks off, while in the second case it is whole but one byte
    // shorter than the entry claims.
    truncated.compressed = file.compressed.first(file.compressed.size() - 1);
    auto wrong_size = file;
    wrong_size.size = file.size + 1;

    EXPECT_THROW(tessary::config::decompress(truncated), std::runtime_error);
    EXPECT_THROW(tessary::config::decompress(wrong_size), std::runtime_error);
}

TEST(PageTable, ScriptHashesIgnoreLineEndsAndMatchOpenSSL) {
    const PageFiles pages = tessary::config::fixture_page_files();

    // host.js (CRLF), same-cr.js (lone CR) and same-lf.js hold the same text.
    const std::string same = openssl_source(kPages / "src/lib/same-lf.js");
    // Deleting the CRs gives the LF text only where each one stands before an LF. A lone CR would
    // vanish instead of becoming a line end, so same-cr.js could not be hashed this way.
    const std::string other = openssl_source(kPages / "src/ui/other.js", "tr -d '\\r'");
    // One hash per script, repeats kept, in sorted order: three files with the same text give
    // three equal entries.
    std::vector<std::string> expected{same, same, same, other};
    std::ranges::sort(expected);

    EXPECT_EQ(pages.script_hashes(), expected);
    // 53 is 8 characters for the opening quote and "sha256-", 44 for the base64 of 32 bytes, and 1
    // for the closing quote.
    for (const auto& source : pages.script_hashes()) EXPECT_EQ(source.size(), 53u) << source;
}

TEST(PageTable, DocumentHashListHoldsEachDocumentsInlineScripts) {
    const PageFiles pages = tessary::config::fixture_page_files();

    // The one inline script of docs/index.html; the commented-out one and the one with src do not count.
    const fs::path inline_text = fs::path(::testing::TempDir()) / "inline-script.js";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // openssl reads the file.
    std::ofstream(inline_text, std::ios::binary) << "document.title = \"a > b\";";

    // A document without inline scripts still has an entry, with an empty list.
    const PageFiles::DocumentHashes expected{
        {"/docs/index.html", {openssl_source(inline_text)}},
        {"/src/vault/vault.html", {}},
    };
    EXPECT_EQ(pages.document_hashes(), expected);
}

TEST(PageLookup, ResolvesRequestPathsAsTheFileServingDoes) {
    const PageFiles pages = tessary::config::fixture_page_files();
    const struct {
        const char* path;
        std::optional<std::string> key;
    } cases[] = {
        {"/src/vault/vault.html", "/src/vault/vault.html"},
        {"/src/vault/vault.html/", "/src/vault/vault.html"},   // one trailing slash goes
        {"/src/vault/vault.html//", std::nullopt},             // only one
        {"src/vault/vault.html", "/src/vault/vault.html"},
        {"/src%2Fvault%2fvault%2Ehtml", "/src/vault/vault.html"},
        {"/%68ost.js", "/host.js"},
        {"/host.js%", std::nullopt},                            // malformed escapes stay literal
        {"/host.js%2", std::nullopt},
        {"/host%zz.js", std::nullopt},
        {"/src/vault/vault", "/src/vault/vault.html"},          // ".html" added
        {"/docs", "/docs/index.html"},                          // "/index.html" added
        {"/docs/", "/docs/index.html"},
        {"/docs/index", "/docs/index.html"},
        {"/", std::nullopt},                                    // no root index.html in the table
        {"", std::nullopt},
        {"/index.html", std::nullopt},
        {"/SRC/vault/vault.html", std::nullopt},                // keys are case-sensitive
        {"/unlisted.js", std::nullopt},
        {"/no/such/file.js", std::nullopt},
        {"/../host.js", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto* file = pages.find(c.path);
        // Compares the entry's own key, not the path asked for, so a hit on the wrong file fails
        // as well as a miss.
        EXPECT_EQ(file ? std::optional<std::string>(file->key) : std::nullopt, c.key) << "path " << c.path;
    }
}

TEST(PageLookup, ServesContentTypesAndThePolicyOnlyWithDocuments) {
    const PageFiles pages = tessary::config::fixture_page_files();
    const std::string policy(tessary::config::kContentSecurityPolicy);
    const struct {
        const char* path;
        const char* type;
        bool document;
    } cases[] = {
        {"/src/vault/vault.html", "text/html", true},  {"/docs/", "text/html", true},
        {"/host.js", "text/javascript", false},         {"/src/vault/vault.css", "text/css", false},
        {"/icons/mark.svg", "image/svg+xml", false},    {"/icons/icon-16.png", "image/png", false},
    };
    for (const auto& c : cases) {
        const auto response = pages.serve(c.path, policy);
        ASSERT_TRUE(response) << c.path;
        EXPECT_EQ(response->content_type, c.type) << c.path;
        // The file is found through the response's key, since the path may be a short form:
        // "/docs/" is answered with docs/index.html.
        EXPECT_EQ(response->body, read_bytes(kPages / response->key.substr(1))) << c.path;
        EXPECT_EQ(response->content_security_policy.has_value(), c.document) << c.path;
    }
    EXPECT_FALSE(pages.serve("/", policy));

    // A document's policy gains the script hashes, then its own inline-script hashes.
    const auto docs = pages.serve("/docs/index.html", policy);
    EXPECT_EQ(*docs->content_security_policy,
              tessary::config::complete_policy(policy, pages.hashes_for("/docs/index.html")));
    // The document's own hash has to come last, and the count below shows that exactly one was
    // added to the shared ones.
    EXPECT_EQ(pages.hashes_for("/docs/index.html").back(), pages.document_hashes().at("/docs/index.html").front());
    EXPECT_EQ(pages.hashes_for("/docs/index.html").size(), pages.script_hashes().size() + 1);
}

TEST(PolicyCompletion, AddsHashesToScriptSrcAndLeavesTheRestAsConfigured) {
    const std::string policy(tessary::config::kContentSecurityPolicy);
    const std::vector<std::string> hashes{"'sha256-AAAA'", "'sha256-BBBB'"};

    EXPECT_EQ(tessary::config::complete_policy(policy, hashes),
              "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; "
              "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
              "connect-src 'self' ipc: http://ipc.localhost https: http://localhost:* http://127.0.0.1:*");
    // With no hashes the text comes back unchanged, which also requires the configured policy to
    // be in normalised spacing already.
    EXPECT_EQ(tessary::config::complete_policy(policy, {}), policy);

    // Spacing is normalised, directive names match in any case, and a missing script-src is added.
    EXPECT_EQ(tessary::config::complete_policy("  default-src  'none' ;SCRIPT-SRC 'self';; ", hashes),
              "default-src 'none'; SCRIPT-SRC 'self' 'sha256-AAAA' 'sha256-BBBB'");
    // The added script-src holds the hashes alone; 'self' is not carried over from default-src,
    // which no longer governs scripts once script-src is there.
    EXPECT_EQ(tessary::config::complete_policy("default-src 'self'", hashes),
              "default-src 'self'; script-src 'sha256-AAAA' 'sha256-BBBB'");
}

}  // namespace
