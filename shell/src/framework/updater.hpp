#pragma once
// The application updater: asks an update service for a release over HTTPS (libcurl), reads its
// release manifest and downloads the package into memory, accepting it only when its minisign
// signature verifies against the built-in public key and names the announced version.

#include "context.hpp"
#include "minisign.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessary::framework {

// A value or a failure text for people.
template <typename T>
using Result = std::variant<T, std::string>;

template <typename T>
const std::string* failure(const Result<T>& result) {
    return std::get_if<std::string>(&result);
}

struct UpdaterSettings {
    std::string pubkey;  // base64 of the minisign public-key file
    bool require_signed_version = false;
    // Trusted in addition to the system's certificate authorities; empty in the product, which
    // takes trust from the system only. Tests pass their own authority here.
    std::string extra_ca_pem;
    // There is no limit on the whole transfer, which may be large; a peer that stops sending
    // ends it instead, so one hung service cannot silence every later check.
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::seconds stall_limit{60};
    // The most bytes one download may bring (the release manifest or the package); more is
    // refused as soon as the announced length or the bytes received pass it. A build setting.
    std::uint64_t max_download_bytes = default_max_download_bytes();

    static std::uint64_t default_max_download_bytes();

    // Reads the "updater" service settings of the configuration record.
    static UpdaterSettings from_config(const nlohmann::json& updater);
};

// What the check found: the release and this platform's package.
struct UpdateRecord {
    std::string version;  // the release's version as announced, leading "v"s dropped
    std::string url;
    std::string signature;
    std::string target;  // the platform key the package was found under
};

// Answers whether the release counts as an update for the running version.
using VersionComparator = std::function<bool(const config::Version& running, const config::Version& release)>;

inline constexpr std::string_view kUpdaterTarget = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kUpdaterArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kUpdaterArch = "aarch64";
#elif defined(__i386__)
inline constexpr std::string_view kUpdaterArch = "i686";
#elif defined(__arm__)
inline constexpr std::string_view kUpdaterArch = "armv7";
#else
#error "unknown processor architecture"
#endif
inline constexpr std::string_view kUpdaterBundleType = "unknown";

inline constexpr std::string_view kInsecureEndpointText =
    "The configured updater endpoint must use a secure protocol like `https`.";

// Fills the placeholders of an endpoint, in their plain and percent-encoded forms.
std::string fill_endpoint_placeholders(std::string_view address, std::string_view current_version);

// The standard reason phrase of an HTTP status code ("" when there is none).
std::string_view http_reason_phrase(long status);

class Updater {
public:
    class Builder {
    public:
        Builder(UpdaterSettings settings, std::string current_version);
        // Refuses any address that is not https.
        std::optional<std::string> endpoints(std::vector<std::string> addresses);
        void version_comparator(VersionComparator comparator);
        Result<Updater> build() &&;

    private:
        UpdaterSettings settings_;
        std::string current_;
        std::vector<std::string> endpoints_;
        VersionComparator comparator_;
    };

    // Nothing when the service has no update for this version.
    Result<std::optional<UpdateRecord>> check() const;
    // The package, only once its signature and signed version hold.
    Result<std::vector<std::uint8_t>> download(const UpdateRecord& update) const;

private:
    Updater() = default;
    Result<std::optional<UpdateRecord>> read_manifest(std::string_view body) const;

    UpdaterSettings settings_;
    MinisignPublicKey key_;
    std::string current_text_;
    config::Version current_;
    std::vector<std::string> endpoints_;
    VersionComparator comparator_;
};

}  // namespace tessary::framework
