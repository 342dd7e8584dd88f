// Build-time tool: packs the page files named in a list into a C++ source that defines one
// function returning the page-file table record (the Brotli-compressed files, the script hash
// list and the document hash list).
//
//   page_table_gen --root DIR --list FILE --function NAME --output FILE.cpp
//
// The list holds one key per line ("/src/vault/vault.html"), the file's path below DIR;
// blank lines and lines starting with "#" are skipped.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    fs::path root;
    fs::path list;
    std::string function;
    fs::path output;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keys address files inside the root only: no empty, "." or ".." segments, no backslashes.
void check_key(const std::string& key) {
    if (key.size() < 2 || key.front() != '/' || key.find('\\') != std::string::npos) {
        throw Failure("bad page-file key \"" + key + "\"");
    }
    std::string_view rest = std::string_view(key).substr(1);
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (segment.empty() || segment == "." || segment == "..") throw Failure("bad page-file key \"" + key + "\"");
        if (slash == std::string_view::npos) return;
        rest.remove_prefix(slash + 1);
    }
}

std::vector<std::string> read_list(const fs::path& list) {
    std::istringstream lines(read_file(list));
    std::vector<std::string> keys;
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        check_key(line);
        if (!seen.insert(line).second) throw Failure("page-file key listed twice: " + line);
        keys.push_back(line);
    }
    std::ranges::sort(keys);
    return keys;
}

// What a browser hashes: the text with every CRLF pair and every lone CR turned into LF.
std::string normalise_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// "'sha256-" + standard base64 of SHA-256 of the normalised text + "'".
std::string hash_source(std::string_view text) {
    const std::string normalised = normalise_line_ends(text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_Digest(normalised.data(), normalised.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) {
        throw Failure("SHA-256 failed");
    }
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int encoded_size = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_size));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(encoded_size)) +
           "'";
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view prefix) {
    if (text.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[at + i]) != prefix[i]) return false;
    }
    return true;
}

std::size_t find_ignoring_case(std::string_view text, std::size_t from, std::string_view needle) {
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
        if (starts_with_ignoring_case(text, i, needle)) return i;
    }
    return text.size();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The texts of a document's inline scripts: every script element without a src attribute,
// outside comments.
std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> scripts;
    std::size_t pos = 0;
    while ((pos = html.find('<', pos)) != std::string_view::npos) {
        if (html.substr(pos).starts_with("<!--")) {
            const auto end = html.find("-->", pos + 4);
            pos = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        const std::size_t after_name = pos + 7;
        if (!starts_with_ignoring_case(html, pos, "<script") ||
            (after_name < html.size() && !is_space(html[after_name]) && html[after_name] != '>' &&
             html[after_name] != '/')) {
            ++pos;
            continue;
        }
        bool has_src = false;
        std::size_t i = after_name;
        while (i < html.size() && html[i] != '>') {
            if (is_space(html[i]) || html[i] == '/') {
                ++i;
                continue;
            }
            const std::size_t name_start = i;
            while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/') ++i;
            if (i - name_start == 3 && starts_with_ignoring_case(html, name_start, "src")) has_src = true;
            while (i < html.size() && is_space(html[i])) ++i;
            if (i < html.size() && html[i] == '=') {
                ++i;
                while (i < html.size() && is_space(html[i])) ++i;
                if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                    const auto close = html.find(html[i], i + 1);
                    i = close == std::string_view::npos ? html.size() : close + 1;
                } else {
                    while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
                }
            }
        }
        const std::size_t body = std::min(i + 1, html.size());
        const std::size_t end = find_ignoring_case(html, body, "</script");
        if (!has_src) scripts.emplace_back(html.substr(body, end - body));
        pos = end;
    }
    return scripts;
}

std::string compress(const std::string& data) {
    std::size_t size = std::max<std::size_t>(BrotliEncoderMaxCompressedSize(data.size()), 16);
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        throw Failure("Brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string cpp_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string generate(const Options& options) {
    const std::vector<std::string> keys = read_list(options.list);
    std::vector<std::string> script_hashes;
    std::map<std::string, std::vector<std::string>> document_hashes;
    std::ostringstream arrays, entries;

    for (std::size_t n = 0; n < keys.size(); ++n) {
        const std::string& key = keys[n];
        const fs::path path = options.root / fs::path(key.substr(1));
        if (!fs::is_regular_file(path)) throw Failure("page file " + key + " not found under " + options.root.string());
        const std::string data = read_file(path);

        if (key.ends_with(".js")) script_hashes.push_back(hash_source(data));
        if (key.ends_with(".html")) {
            auto& hashes = document_hashes[key];
            for (const std::string& script : inline_scripts(data)) hashes.push_back(hash_source(script));
            std::ranges::sort(hashes);
        }

        const std::string packed = compress(data);
        arrays << "// " << key << ": " << data.size() << " bytes, " << packed.size() << " packed\n"
               << "const unsigned char kFile" << n << "[] = {";
        for (std::size_t i = 0; i < packed.size(); ++i) {
            if (i % 16 == 0) arrays << "\n   ";
            char byte[6];
            std::snprintf(byte, sizeof byte, " 0x%02x", static_cast<unsigned char>(packed[i]));
            arrays << byte << ',';
        }
        arrays << "\n};\n\n";
        entries << "            {" << cpp_string(key) << ", " << data.size() << "u, kFile" << n << "},\n";
    }
    std::ranges::sort(script_hashes);

    std::ostringstream out;
    out << "// Generated by page_table_gen from " << options.list.filename().string()
        << ". Do not edit: change the page files or their list.\n"
        << "#include \"page_files.hpp\"\n\nnamespace {\n\n"
        << arrays.str() << "}  // namespace\n\nnamespace tessary::config {\n\n"
        << "PageFiles " << options.function << "() {\n"
        << "    return PageFiles(\n        {\n" << entries.str() << "        },\n        {\n";
    for (const std::string& hash : script_hashes) out << "            " << cpp_string(hash) << ",\n";
    out << "        },\n        {\n";
    for (const auto& [document, hashes] : document_hashes) {
        out << "            {" << cpp_string(document) << ", {";
        for (std::size_t i = 0; i < hashes.size(); ++i) out << (i ? ", " : "") << cpp_string(hashes[i]);
        out << "}},\n";
    }
    out << "        });\n}\n\n}  // namespace tessary::config\n";
    return out.str();
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--root") options.root = value;
        else if (flag == "--list") options.list = value;
        else if (flag == "--function") options.function = value;
        else if (flag == "--output") options.output = value;
        else throw Failure("unknown option " + std::string(flag));
    }
    const bool identifier = !options.function.empty() &&
                            std::ranges::all_of(options.function, [](char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)); }) &&
                            !std::isdigit(static_cast<unsigned char>(options.function.front()));
    if (argc % 2 == 0 || options.root.empty() || options.list.empty() || options.output.empty() || !identifier) {
        throw Failure("usage: page_table_gen --root DIR --list FILE --function NAME --output FILE.cpp");
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse_options(argc, argv);
        const std::string source = generate(options);
        // Written aside and renamed, so a failed run never leaves a half table that looks current.
        const fs::path partial = options.output.string() + ".partial";
        {
            std::ofstream out(partial, std::ios::binary | std::ios::trunc);
            out << source;
            if (!out.flush()) throw Failure("cannot write " + partial.string());
        }
        fs::rename(partial, options.output);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "page_table_gen: " << error.what() << '\n';
        return 1;
    }
}
