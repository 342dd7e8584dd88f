#pragma once
// A local update service for tests and benchmarks: HTTPS on 127.0.0.1 with a certificate from a
// test authority made by the openssl tool, routes set per test, and a log of what was asked.
// Also the test's signing keys and signatures, made by the minisign tool.

#include "hang_limit.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessary::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

// The test authority, the service's certificate for IP 127.0.0.1 (and, for the host name
// test, nothing for "localhost"), and a minisign key pair.
struct TestPki {
    explicit TestPki(const std::filesystem::path& folder);
    std::filesystem::path folder;
    std::string ca_pem;
    std::filesystem::path cert_file, key_file;
    std::filesystem::path public_key_file, secret_key_file;
    std::string pubkey_setting;  // base64 of the public-key file, as the updater settings hold it

    // Base64 of the signature file for the data file: "ED" unless legacy ("Ed").
    std::string sign(const std::filesystem::path& data, const std::string& trusted_comment, bool legacy = false,
                     const std::filesystem::path& secret_key = {}) const;
};

struct Route {
    int status = 200;
    std::string body;
    std::filesystem::path body_file;  // streamed from disk instead of body, when set
    std::vector<std::pair<std::string, std::string>> headers;
    bool hold = false;   // answer only once release() is called
    bool stall = false;  // send the head and a little of the body, then nothing more
    bool no_length = false;  // no Content-Length: the body ends where the connection does
};

inline Route answer(int status, std::string body = {}) {
    Route route;
    route.status = status;
    route.body = std::move(body);
    return route;
}

struct LoggedRequest {
    std::string target;  // path and query
    std::string accept;
    std::string user_agent;
    std::string authorization;
};

class UpdateService {
public:
    UpdateService(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    std::string origin() const;  // https://127.0.0.1:port
    std::uint16_t port() const { return port_; }
    void route(const std::string& path, Route route);  // path without the query
    std::vector<LoggedRequest> requests() const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = testing::kHangLimit) const;
    void release();

private:
    void accept_loop();
    void serve(int socket);

    void* ctx_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, Route> routes_;
    std::vector<LoggedRequest> log_;
    bool released_ = false;
    bool stopping_ = false;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace tessary::testing
