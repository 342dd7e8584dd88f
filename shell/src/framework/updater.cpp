/*
 * Asks a list of https endpoints for a release manifest and downloads the package it names,
 * handing the bytes out only after their signature has been checked. A builder validates the
 * endpoints, key, version and comparator, so an Updater exists only with all of them in place.
 * Checking yields a record with address, signature and version, which the caller passes on to the
 * download. Both steps share one GET routine, whose curl callbacks enforce the size limit and the
 * stall limit through a common transfer state. Failures come back as texts in the result.
 */
#include "updater.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <memory>
#include <mutex>
#include <utility>

namespace tessary::framework {

namespace {

constexpr std::string_view kUserAgent = "tessary-updater/1.0.0";

// "256 MiB" for whole mebibytes, else the bytes.
std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;
    // A size of 1572864 bytes is one and a half mebibytes, so it is printed as "1572864 bytes"
    // rather than rounded.
    if (bytes % mebibyte == 0) return std::to_string(bytes / mebibyte) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// Global curl setup is not thread-safe in every libcurl build, so call_once makes concurrent first
// requests wait for a single run.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Drops every leading "v", so "vv1.2.0" becomes "1.2.0". The result points into the argument's
// text and must not outlive it.
std::string_view drop_leading_v(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return text;
}

// The search resumes after the inserted text, so a value that itself contains `from` is not
// expanded again. `from` must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// These deleters let unique_ptr release the C library objects on every return path.
struct CurlFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// State shared by https_get and its curl callbacks. A callback can only tell curl to stop, so
// too_large and stalled record why, and https_get turns them into a message afterwards.
struct Transfer {
    CURL* handle = nullptr;
    std::vector<std::uint8_t>* body = nullptr;
    std::uint64_t max_bytes = 0;
    bool too_large = false;
    bool reserved = false;
    std::chrono::steady_clock::duration stall_limit{};
    // Starts at construction, so the time before the first byte, connecting included, also counts
    // towards the stall limit.
    std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
    bool stalled = false;
};

// The length a successful answer announces, once its head is complete; -1 when it names none.
curl_off_t announced_length(CURL* handle) {
    long status = 0;
    curl_off_t length = -1;
    // Statuses outside 200 to 299 count as naming no length, so the length of a 302 answer's own
    // body never trips the limit before the redirect is followed.
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 200 || status > 299 ||
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
        return -1;
    return length;
}

// Any byte from the peer, head or body, shows it is still there. At the end of a successful
// answer's head, an announced length beyond the limit ends the transfer before the body.
std::size_t note_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    transfer->last_data = std::chrono::steady_clock::now();
    // Curl passes one header line per call, and the blank line "\r\n" closes the head; only then
    // are the status and the length both known.
    const bool head_ends = length == 2 && data[0] == '\r' && data[1] == '\n';
    if (head_ends && announced_length(transfer->handle) > static_cast<curl_off_t>(transfer->max_bytes)) {
        transfer->too_large = true;
        // Returning anything other than `length` makes curl abort the transfer.
        return 0;
    }
    return length;
}

// Curl calls this regularly even while no data arrives, which is what lets it notice silence. With
// a limit of 30 s, a gap of 29 s returns 0 and continues, and a gap of 30 s returns 1 and aborts.
int check_stall(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (std::chrono::steady_clock::now() - transfer->last_data < transfer->stall_limit) return 0;
    transfer->stalled = true;
    return 1;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    transfer->last_data = std::chrono::steady_clock::now();
    // Subtracting cannot wrap around, because the body starts empty and never grows past
    // max_bytes. With a limit of 100 and 90 bytes held, a chunk of 10 is accepted and one of 11 is
    // refused. This also covers answers that announce no length or send more than they announced.
    if (length > transfer->max_bytes - transfer->body->size()) {
        transfer->too_large = true;
        return 0;  // ends the transfer with a write error
    }
    try {
        // Room is reserved once, at the first chunk, so a large package does not make the vector
        // grow and copy itself repeatedly.
        if (!transfer->reserved) {
            transfer->reserved = true;
            // The announced length, which the head has already been held to the limit.
            const curl_off_t announced = announced_length(transfer->handle);
            if (announced > 0)
                transfer->body->reserve(static_cast<std::size_t>(
                    std::min(static_cast<std::uint64_t>(announced), transfer->max_bytes)));
        }
        // Running out of memory is caught here because an exception must not travel through curl's
        // C code.
        transfer->body->insert(transfer->body->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        return 0;  // ends the transfer with a write error
    }
    return length;
}

// Adds the extra authority to the store curl has already filled from the system's.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
    const auto* pem = static_cast<const std::string*>(user);
    // The BIO reads the text in place without copying it, so the settings string must live through
    // the transfer.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    if (!bio) return CURLE_OUT_OF_MEMORY;
    // The store still belongs to the SSL context and is not freed here.
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    bool any = false;
    // Reads certificates one after another, so the text may hold several. The loop ends at the
    // first block that cannot be read, and those added before it stay in the store.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        // The store holds its own reference to the certificate, so this one is given back.
        X509_free(cert);
        any = true;
    }
    // A text without a single readable certificate fails the connection instead of going on with
    // the system's authorities alone.
    return any ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// One GET over https only (redirects too). Fills the body and status; returns a failure text
// when the request itself failed.
std::optional<std::string> https_get(const UpdaterSettings& settings, const std::string& url, std::string_view accept,
                                     std::vector<std::uint8_t>& body, long& status) {
    init_curl_once();
    std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    if (!handle) return "the HTTPS client could not be started";
    CURL* h = handle.get();
    std::array<char, CURL_ERROR_SIZE> error{};
    // Curl gets the address of this object for all three callbacks, so it has to stay in place
    // until the transfer ends. `body` must arrive empty, since the size limit counts what it
    // already holds.
    Transfer transfer;
    transfer.handle = h;
    transfer.body = &body;
    transfer.max_bytes = settings.max_download_bytes;
    transfer.stall_limit = settings.stall_limit;
    const std::string accept_header = "Accept: " + std::string(accept);
    std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, accept_header.c_str()));
    const std::string user_agent(kUserAgent);

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects have a protocol list of their own, so an https address cannot lead on to plain
    // http.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Both checks are needed: the first verifies the certificate chain, the second that the
    // certificate names the host asked for.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps curl from using signals for its timeouts, which would affect the whole process when
    // requests run on other threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // This bounds connecting only. There is no limit on the total time, so a slow download may go
    // on as long as bytes keep arriving within the stall limit.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    // Progress reports are off by default, and without this check_stall would never be called.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_stall);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, note_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (!settings.extra_ca_pem.empty()) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &settings.extra_ca_pem);
    }

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        // A partial body is dropped and its memory released, so callers never see half a download.
        body.clear();
        body.shrink_to_fit();
        // The flags are looked at before curl's own text, which would only speak of a write error
        // or an aborted callback.
        if (transfer.too_large) return "the download was refused: it is larger than the limit of " +
                                       size_text(settings.max_download_bytes);
        if (transfer.stalled)
            return "the update service stopped answering (nothing for " + std::to_string(settings.stall_limit.count()) +
                   " s)";
        // Curl does not fill the error buffer for every failure; the general text for the code
        // stands in when it is empty.
        return error[0] != '\0' ? std::string(error.data()) : std::string(curl_easy_strerror(code));
    }
    // An answer such as 404 still counts as a completed request here, so callers must judge the
    // status themselves.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return std::nullopt;
}

}  // namespace

std::uint64_t UpdaterSettings::default_max_download_bytes() { return TESSARY_UPDATE_MAX_BYTES; }

// A missing field or one of the wrong type keeps its default. The extra authority is base64 around
// PEM text, and when it does not decode, extra_ca_pem stays as it was.
UpdaterSettings UpdaterSettings::from_config(const nlohmann::json& updater) {
    UpdaterSettings settings;
    if (const auto key = updater.find("pubkey"); key != updater.end() && key->is_string())
        settings.pubkey = key->get<std::string>();
    if (const auto flag = updater.find("requireSignedVersion"); flag != updater.end() && flag->is_boolean())
        settings.require_signed_version = flag->get<bool>();
    if (const auto ca = updater.find("extraCa"); ca != updater.end() && ca->is_string()) {
        if (const auto pem = decode_base64(ca->get<std::string>()))
            settings.extra_ca_pem.assign(pem->begin(), pem->end());
    }
    return settings;
}

// Each placeholder is filled both in plain form and with its braces percent-encoded in upper-case
// hex. With version 1.2.0, "a/{{current_version}}" and "a/%7B%7Bcurrent_version%7D%7D" both become
// "a/1.2.0". Values go in as they are, without URL encoding, and unknown placeholders stay
// untouched.
std::string fill_endpoint_placeholders(std::string_view address, std::string_view current_version) {
    std::string out(address);
    const std::pair<std::string_view, std::string_view> fills[] = {
        {"current_version", current_version},
        {"target", kUpdaterTarget},
        {"arch", kUpdaterArch},
        {"bundle_type", kUpdaterBundleType},
    };
    for (const auto& [name, value] : fills) {
        const std::string key(name);
        replace_all(out, "{{" + key + "}}", value);
        replace_all(out, "%7B%7B" + key + "%7D%7D", value);
    }
    return out;
}

// The result points to static text and stays valid. A status outside the table, such as 599, gives
// an empty view, which callers treat as having no phrase.
std::string_view http_reason_phrase(long status) {
    static constexpr std::pair<long, std::string_view> phrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
        {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
        {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
        {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"},
        {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : phrases)
        if (code == status) return phrase;
    return "";
}

Updater::Builder::Builder(UpdaterSettings settings, std::string current_version)
    : settings_(std::move(settings)), current_(std::move(current_version)) {}

// All addresses are checked before the list is stored, so one refused address leaves the earlier
// list unchanged. An empty list passes here and is turned down by build().
std::optional<std::string> Updater::Builder::endpoints(std::vector<std::string> addresses) {
    for (const auto& address : addresses) {
        const auto colon = address.find(':');
        // Without a colon the scheme is empty and the address is refused; "HTTPS:" is accepted
        // because the scheme is lower-cased first.
        std::string scheme = address.substr(0, colon == std::string::npos ? 0 : colon);
        // The character is taken as unsigned because tolower is undefined for negative values
        // other than EOF.
        std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (scheme != "https") return std::string(kInsecureEndpointText);
    }
    endpoints_ = std::move(addresses);
    return std::nullopt;
}

void Updater::Builder::version_comparator(VersionComparator comparator) { comparator_ = std::move(comparator); }

// Callable only on an expiring builder, because success moves its contents into the updater. The
// checks come before the moves, so the first one that fails decides the text.
Result<Updater> Updater::Builder::build() && {
    if (endpoints_.empty()) return std::string("the updater has no endpoint to ask");
    if (!comparator_) return std::string("the updater has no version comparator");
    // The configured key is a whole minisign key file wrapped in base64, so it is decoded first
    // and then parsed as text.
    const auto key_file = decode_base64(settings_.pubkey);
    if (!key_file) return std::string("the updater's public key is not valid base64");
    auto key = parse_minisign_public_key(std::string_view(reinterpret_cast<const char*>(key_file->data()), key_file->size()));
    if (const auto* error = std::get_if<std::string>(&key)) return "the updater's public key is not usable: " + *error;
    Updater updater;
    try {
        updater.current_ = config::parse_version(drop_leading_v(current_));
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    updater.settings_ = std::move(settings_);
    updater.key_ = std::get<MinisignPublicKey>(key);
    // The version text is kept as given for the endpoint placeholders, while current_ was parsed
    // without the "v". A start version of "v1.2.0" compares as 1.2.0 but fills the address with
    // "v1.2.0".
    updater.current_text_ = std::move(current_);
    updater.endpoints_ = std::move(endpoints_);
    updater.comparator_ = std::move(comparator_);
    return updater;
}

// Endpoints are asked in order, and a failed request or a status outside 200 to 299 moves on to
// the next. If the first answers 500 and the second 204, the result is "no update", not an error.
// When none succeeds, the last failure is reported.
Result<std::optional<UpdateRecord>> Updater::check() const {
    std::string last_error = "Could not fetch a valid release JSON from the remote";
    for (const auto& endpoint : endpoints_) {
        std::vector<std::uint8_t> body;
        long status = 0;
        if (auto error = https_get(settings_, fill_endpoint_placeholders(endpoint, current_text_), "application/json",
                                   body, status)) {
            last_error = std::move(*error);
            continue;
        }
        // Tested before the range check because 204 is also a success status but has no manifest
        // to read.
        if (status == 204) return std::optional<UpdateRecord>();
        if (status < 200 || status > 299) {
            last_error = "Could not fetch a valid release JSON from the remote";
            continue;
        }
        // The first successful answer is final: an unusable manifest is returned as an error and
        // later endpoints are not asked.
        return read_manifest(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    }
    return last_error;
}

Result<std::optional<UpdateRecord>> Updater::read_manifest(std::string_view body) const {
    // Texts here never quote the body: it is the peer's, and may hold anything.
    const auto manifest = nlohmann::json::parse(body, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object())
        return std::string("the update service's answer is not a valid release manifest");
    const auto version_field = manifest.find("version");
    if (version_field == manifest.end() || !version_field->is_string())
        return std::string("the release manifest has no `version` text");
    // Copied without its "v"; this form goes into the update record.
    const std::string version(drop_leading_v(version_field->get_ref<const std::string&>()));
    config::Version release;
    try {
        release = config::parse_version(version);
    } catch (const std::exception&) {
        return std::string("the release manifest's `version` is not a semantic version");
    }
    // The comparator is asked first and the package entry looked up whatever it says, so a
    // manifest without this platform's entry fails even when it names the running version.
    const bool is_update = comparator_(current_, release);

    // A flat manifest keeps `url` and `signature` at its top level, and `target` then stays empty.
    // With `platforms`, the pointer moves to the entry named by target and architecture joined
    // with "-", and the top-level fields are ignored. The entry lives inside `manifest`, which
    // outlasts its use here.
    const nlohmann::json* entry = &manifest;
    std::string target;
    if (const auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
        if (!platforms->is_object()) return std::string("the release manifest's `platforms` is not an object");
        target = std::string(kUpdaterTarget) + "-" + std::string(kUpdaterArch);
        const auto found = platforms->find(target);
        if (found == platforms->end() || !found->is_object())
            return "None of the fallback platforms `[\"" + target + "\"]` were found in the response `platforms` object";
        entry = &*found;
    }
    const auto url = entry->find("url");
    if (url == entry->end() || !url->is_string()) return std::string("the `url` field was not set on the updater response");
    const auto signature = entry->find("signature");
    if (signature == entry->end() || !signature->is_string())
        return std::string("the `signature` field was not set on the updater response");
    // Only now does the comparator's answer count, after both fields have been found.
    if (!is_update) return std::optional<UpdateRecord>();
    return std::optional<UpdateRecord>(UpdateRecord{version, url->get<std::string>(), signature->get<std::string>(), target});
}

Result<std::vector<std::uint8_t>> Updater::download(const UpdateRecord& update) const {
    std::vector<std::uint8_t> package;
    long status = 0;
    // The address comes from the manifest, not from the checked endpoint list, so the https-only
    // rule inside https_get is what binds it.
    if (auto error = https_get(settings_, update.url, "application/octet-stream", package, status)) return *error;
    if (status < 200 || status > 299) {
        // A 404 reads "Download request failed with status: 404 Not Found"; a status without a
        // known phrase ends after the number.
        std::string text = "Download request failed with status: " + std::to_string(status);
        if (const auto phrase = http_reason_phrase(status); !phrase.empty()) text += " " + std::string(phrase);
        return text;
    }

    // Nothing leaves this function unless the signature, the global signature over the trusted
    // comment and the signed version all hold.
    const auto file = decode_base64(update.signature);
    if (!file) return std::string("the update signature is not valid base64");
    const auto signature =
        parse_minisign_signature(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
    if (const auto* error = std::get_if<std::string>(&signature)) return "the update signature is not valid: " + *error;
    // A reference into the `signature` variant, which must stay unchanged while `parsed` is in
    // use.
    const auto& parsed = std::get<MinisignSignature>(signature);
    // The whole package is checked in memory against the key parsed in build(), before any caller
    // receives a byte.
    if (const auto error = verify_minisign(key_, parsed, package)) return "the update signature is not valid: " + *error;

    // A valid signature shows who signed the package, not which release it is. An older signed
    // package offered as a newer version is caught only by this comparison, and only when the
    // setting asks for it.
    if (settings_.require_signed_version) {
        const auto signed_for = signed_version(parsed.trusted_comment);
        if (!signed_for)
            return std::string(
                "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
                "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
        // The versions are compared as text after dropping "v", so "v1.2.0" matches "1.2.0", but
        // "1.2.0+a" does not.
        const std::string_view signed_text = drop_leading_v(*signed_for);
        const std::string_view announced = drop_leading_v(update.version);
        if (signed_text != announced)
            return "The update was signed for version " + std::string(signed_text) +
                   " but the update endpoint announced version " + std::string(announced) +
                   ". The endpoint response may have been tampered with to force installing a different release.";
    }
    // Builds the first alternative of the result in place, moving the package instead of copying
    // it.
    return Result<std::vector<std::uint8_t>>(std::in_place_index<0>, std::move(package));
}

}  // namespace tessary::framework
