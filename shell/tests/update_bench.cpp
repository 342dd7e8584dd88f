// Measuring aid for bench/updates.js.
//   update_bench verify <public-key file> <package> <signature file> <runs>
//       checks the signature over the package in memory as the updater does; prints the median
//   update_bench check <folder> <package file>
//       serves the package (signed "ED" for version 1.0.1) from a local HTTPS update service,
//       runs one check with download, and prints the package size and the peak growth of the
//       resident set during the check, in bytes, as JSON

#include "framework/minisign.hpp"
#include "update_service.hpp"
#include "updates.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace tessary;

std::size_t status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::stoul(line.substr(std::string_view(field).size()));
    return 0;
}

// Prints the median milliseconds of the check over the package already in memory, as the
// updater runs it on a download.
int verify(const char* key_path, const char* package_path, const char* signature_path, int runs) {
    const auto key = framework::parse_minisign_public_key(testing::read_file(key_path));
    const std::string package = testing::read_file(package_path);
    if (!std::holds_alternative<framework::MinisignPublicKey>(key)) return 1;
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const auto signature = framework::parse_minisign_signature(testing::read_file(signature_path));
        if (!std::holds_alternative<framework::MinisignSignature>(signature)) return 1;
        const auto error = framework::verify_minisign(
            std::get<framework::MinisignPublicKey>(key), std::get<framework::MinisignSignature>(signature),
            {reinterpret_cast<const std::uint8_t*>(package.data()), package.size()});
        if (error) return 1;
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::sort(times);
    std::printf("{\"ms\": %.3f}\n", times[times.size() / 2]);
    return 0;
}

int check(const std::filesystem::path& folder, const std::filesystem::path& package) {
    std::filesystem::create_directories(folder);
    testing::TestPki pki(folder);
    testing::UpdateService service(pki.cert_file, pki.key_file);
    testing::Route route;
    route.body_file = package;
    service.route("/package", route);
    const nlohmann::json manifest = {
        {"version", "1.0.1"},
        {"url", service.origin() + "/package"},
        {"signature", pki.sign(package, "timestamp:1\tfile:tessary\tversion:1.0.1")},
    };
    service.route("/api/updates/tessary/linux/x86_64/1.0.0-build.33", testing::answer(200, manifest.dump()));
    ::setenv("ELVANE_UPDATES_URL", service.origin().c_str(), 1);

    UpdateApp app;
    app.product_name = "Tessary";
    app.version = "1.0.0-build.33";
    app.updater_settings.pubkey = pki.pubkey_setting;
    app.updater_settings.require_signed_version = true;
    app.updater_settings.extra_ca_pem = pki.ca_pem;
    app.services = default_update_services();

    // Restart the peak-RSS count from the present resident set.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before = status_kib("VmRSS:");
    const auto outcome = check_and_download(app);
    const std::size_t peak = status_kib("VmHWM:");
    if (!std::holds_alternative<UpdateDownloaded>(outcome)) {
        std::fprintf(stderr, "check failed\n");
        return 1;
    }
    std::printf("{\"package\": %zu, \"growth\": %zu, \"kept\": %zu}\n",
                static_cast<std::size_t>(std::filesystem::file_size(package)), (peak - before) * 1024,
                app.updates.pending_update->bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "verify" && argc == 6) return verify(argv[2], argv[3], argv[4], std::atoi(argv[5]));
    if (mode == "check" && argc == 4) return check(argv[2], argv[3]);
    std::fprintf(stderr, "usage: update_bench verify <key> <package> <signature> <runs> | check <folder> <package>\n");
    return 2;
}
