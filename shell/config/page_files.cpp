/*
 * Answers a page request from a table of Brotli-compressed files held in memory. A request path is
 * decoded and tried against a short list of keys; the file found is unpacked, given a content type
 * by its extension and, when the table lists hashes for that document, a policy whose script-src
 * includes them. The table is filled in the constructor and not changed by the lookups, so
 * pointers they return last as long as the table.
 */
#include "page_files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace tessary::config {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A malformed escape stays as written: no key of the table contains "%", so such a path
// simply ends as not found.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The last two digits must lie inside the text, so "%4" at its end is copied as it stands.
        // Decoding is a single pass: "%2541" gives "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool is_policy_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::vector<std::string> split_tokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_policy_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_policy_space(text[i])) ++i;
        // Blanks at the end of the text leave start equal to i, and no empty token may come out of
        // them.
        if (i > start) tokens.emplace_back(text.substr(start, i - start));
    }
    return tokens;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace

PageFiles::PageFiles(std::vector<PageFile> files, std::vector<std::string> script_hashes,
                     DocumentHashes document_hashes)
    : script_hashes_(std::move(script_hashes)), document_hashes_(std::move(document_hashes)) {
    for (auto& file : files) {
        std::string key = file.key;
        // emplace keeps the first of two files with the same key and drops the later one.
        files_.emplace(std::move(key), std::move(file));
    }
}

const PageFile* PageFiles::exact(std::string_view key) const {
    const auto it = files_.find(key);
    return it == files_.end() ? nullptr : &it->second;
}

const PageFile* PageFiles::find(std::string_view request_path) const {
    std::string_view path = request_path;
    // One trailing slash goes before decoding and one leading slash after it, so "/docs/" becomes
    // "docs", while an encoded "%2F" at the end stays part of the name.
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    if (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);
    if (decoded.empty()) decoded = "index.html";

    const std::string key = "/" + decoded;
    // For "/docs" this tries "/docs", "/docs.html", "/docs/index.html" and then "/index.html".
    // That last key answers paths that match nothing else, so nullptr comes back only from a table
    // without it.
    for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        if (const PageFile* file = exact(candidate)) return file;
    }
    return nullptr;
}

std::optional<PageResponse> PageFiles::serve(std::string_view request_path, std::string_view policy) const {
    const PageFile* file = find(request_path);
    if (file == nullptr) return std::nullopt;
    // Key and type come from the file found, not from the path asked for, so a path that fell back
    // to "/index.html" is served as HTML. A damaged file's exception passes through to the caller.
    PageResponse response{file->key, std::string(content_type_for(file->key)), decompress(*file), std::nullopt};
    if (document_hashes_.contains(file->key)) {
        response.content_security_policy = complete_policy(policy, hashes_for(file->key));
    }
    return response;
}

std::vector<std::string> PageFiles::hashes_for(std::string_view document_key) const {
    std::vector<std::string> hashes = script_hashes_;
    if (const auto it = document_hashes_.find(document_key); it != document_hashes_.end()) {
        hashes.insert(hashes.end(), it->second.begin(), it->second.end());
    }
    return hashes;
}

std::string decompress(const PageFile& file) {
    std::string out(file.size, '\0');
    // Holds the buffer's capacity going in and the number of bytes written coming out. A stream
    // that is too long fails in the decoder; one that is too short shows up only in the size
    // comparison.
    std::size_t out_size = out.size();
    const BrotliDecoderResult result = BrotliDecoderDecompress(
        file.compressed.size(), file.compressed.data(), &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != file.size) {
        throw std::runtime_error("page file " + file.key + " is damaged in the program's table");
    }
    return out;
}

std::string_view content_type_for(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
        {".svg", "image/svg+xml"}, {".png", "image/png"},
    };
    for (const auto& [extension, type] : kTypes) {
        if (key.ends_with(extension)) return type;
    }
    return "application/octet-stream";
}

std::string complete_policy(std::string_view policy, const std::vector<std::string>& script_hashes) {
    std::vector<std::vector<std::string>> directives;
    std::size_t start = 0;
    // The bound includes policy.size() so that the piece after the last ";" is read too, even an
    // empty one. For "a;b" start runs 0, 2, 4 and stops, before substr could throw.
    while (start <= policy.size()) {
        const std::size_t end = std::min(policy.find(';', start), policy.size());
        auto tokens = split_tokens(policy.substr(start, end - start));
        // Dropping empty pieces, as from ";;", is what makes directive.front() valid below.
        if (!tokens.empty()) directives.push_back(std::move(tokens));
        start = end + 1;
    }

    if (!script_hashes.empty()) {
        auto script_src = std::ranges::find_if(
            directives, [](const auto& directive) { return equals_ignoring_case(directive.front(), "script-src"); });
        if (script_src == directives.end()) {
            directives.push_back({"script-src"});
            // push_back may move the directives in memory, so the iterator is taken again.
            script_src = std::prev(directives.end());
        }
        // The hashes go in unchanged and must already carry the single quotes the policy syntax
        // asks for.
        script_src->insert(script_src->end(), script_hashes.begin(), script_hashes.end());
    }

    // Blanks and separators come out uniform: "script-src  'self';; img-src *" with one hash H
    // becomes "script-src 'self' H; img-src *".
    std::string out;
    for (const auto& directive : directives) {
        if (!out.empty()) out += "; ";
        for (std::size_t i = 0; i < directive.size(); ++i) {
            if (i > 0) out += ' ';
            out += directive[i];
        }
    }
    return out;
}

}  // namespace tessary::config
