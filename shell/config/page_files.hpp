#pragma once
// The page's files as the program carries them: compressed in constant data, looked up by
// request path and decompressed anew for every request, so nothing unpacked is kept around
// or written to disk.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::config {

struct PageFile {
    std::string key;                            // path below the page folder, starting with "/"
    std::size_t size = 0;                       // unpacked length; a mismatch means a damaged table
    std::span<const unsigned char> compressed;  // Brotli stream in the program's constant data
};

struct PageResponse {
    std::string key;
    std::string content_type;
    std::string body;
    // Set for the table's documents only: the configured policy completed with their hashes.
    std::optional<std::string> content_security_policy;
};

// The page-file table record: the files and the two hash lists the policy is completed with.
class PageFiles {
public:
    using DocumentHashes = std::map<std::string, std::vector<std::string>, std::less<>>;

    PageFiles(std::vector<PageFile> files, std::vector<std::string> script_hashes,
              DocumentHashes document_hashes);

    // The file a request path resolves to, or nullptr when it is not in the table.
    const PageFile* find(std::string_view request_path) const;

    // The whole answer to a request: body, content type and, for a document, its policy.
    std::optional<PageResponse> serve(std::string_view request_path, std::string_view policy) const;

    // What script-src gains for one document: every script file's hash, then the document's
    // own inline-script hashes.
    std::vector<std::string> hashes_for(std::string_view document_key) const;

    const std::vector<std::string>& script_hashes() const { return script_hashes_; }
    const DocumentHashes& document_hashes() const { return document_hashes_; }
    std::size_t size() const { return files_.size(); }

private:
    const PageFile* exact(std::string_view key) const;

    std::map<std::string, PageFile, std::less<>> files_;
    std::vector<std::string> script_hashes_;
    DocumentHashes document_hashes_;
};

// Unpacks one file; throws std::runtime_error when the stream does not give exactly `size` bytes.
std::string decompress(const PageFile& file);

// "text/html", "text/javascript", "text/css", "image/svg+xml" or "image/png" by the key's
// extension; anything else is served as opaque bytes.
std::string_view content_type_for(std::string_view key);

// Parses the policy into directives, appends the hashes to script-src and joins it again.
// Every other directive, style-src included, goes out as configured.
std::string complete_policy(std::string_view policy, const std::vector<std::string>& script_hashes);

}  // namespace tessary::config
