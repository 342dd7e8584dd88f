#include "update_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

namespace tessary::testing {

namespace {

std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void run(const std::string& command) {
    const std::string quiet = command + " >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

bool write_all(SSL* ssl, const char* data, std::size_t size) {
    while (size > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
        const int wrote = SSL_write(ssl, data, chunk);
        if (wrote <= 0) return false;
        data += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::mutex open_sockets_mutex;
std::set<int> open_sockets;

}  // namespace

TempDir::TempDir() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int tries = 0; tries < 100; ++tries) {
        auto candidate = base / ("tessary-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string content(static_cast<std::size_t>(std::filesystem::file_size(path)), '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<std::size_t>(in.gcount()));
    return content;
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

TestPki::TestPki(const std::filesystem::path& where) : folder(where) {
    const auto in = [&](const char* name) { return shell_quoted((folder / name).string()); };
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    run("openssl req -x509" + ec + "-keyout " + in("ca.key") + " -out " + in("ca.pem") +
        " -days 2 -subj /CN=Tessary-Test-CA -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign");
    run("openssl req" + ec + "-keyout " + in("server.key") + " -out " + in("server.csr") + " -subj /CN=127.0.0.1");
    write_file(folder / "server.ext",
               "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run("openssl x509 -req -in " + in("server.csr") + " -CA " + in("ca.pem") + " -CAkey " + in("ca.key") +
        " -CAcreateserial -days 2 -extfile " + in("server.ext") + " -out " + in("server.pem"));
    run("minisign -G -W -p " + in("update.pub") + " -s " + in("update.key"));
    ca_pem = read_file(folder / "ca.pem");
    cert_file = folder / "server.pem";
    key_file = folder / "server.key";
    public_key_file = folder / "update.pub";
    secret_key_file = folder / "update.key";
    pubkey_setting = base64(read_file(public_key_file));
}

std::string TestPki::sign(const std::filesystem::path& data, const std::string& trusted_comment, bool legacy,
                          const std::filesystem::path& secret_key) const {
    const auto signature = data.string() + ".minisig";
    std::filesystem::remove(signature);
    run("minisign -S" + std::string(legacy ? " -l" : "") + " -s " +
        shell_quoted((secret_key.empty() ? secret_key_file : secret_key).string()) + " -m " +
        shell_quoted(data.string()) + " -x " + shell_quoted(signature) + " -t " + shell_quoted(trusted_comment));
    return base64(read_file(signature));
}

UpdateService::UpdateService(const std::filesystem::path& cert_file, const std::filesystem::path& key_file) {
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot load the service's certificate");
    ctx_ = ctx;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

UpdateService::~UpdateService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    acceptor_.join();
    {
        std::lock_guard lock(open_sockets_mutex);
        for (const int socket : open_sockets) ::shutdown(socket, SHUT_RDWR);
    }
    for (auto& connection : connections_) connection.join();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string UpdateService::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void UpdateService::route(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
}

std::vector<LoggedRequest> UpdateService::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

bool UpdateService::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return log_.size() >= count; });
}

void UpdateService::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

void UpdateService::accept_loop() {
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) continue;
        {
            std::lock_guard lock(open_sockets_mutex);
            open_sockets.insert(socket);
        }
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, socket] { serve(socket); });
    }
}

void UpdateService::serve(int socket) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, socket);
    const auto done = [&] {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        std::lock_guard lock(open_sockets_mutex);
        open_sockets.erase(socket);
        ::close(socket);
    };
    std::string head;
    if (SSL_accept(ssl) == 1) {
        std::array<char, 4096> buffer{};
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const int got = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
            if (got <= 0) break;
            head.append(buffer.data(), static_cast<std::size_t>(got));
        }
    }
    if (head.find("\r\n\r\n") == std::string::npos) return done();

    LoggedRequest request;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    if (const auto first = line.find(' '); first != std::string::npos)
        request.target = line.substr(first + 1, line.find(' ', first + 1) - first - 1);
    while (std::getline(lines, line) && line != "\r") {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = lower(line.substr(0, colon));
        const std::string value = line.substr(std::min(line.size(), line.find_first_not_of(' ', colon + 1)));
        if (name == "accept") request.accept = value;
        if (name == "user-agent") request.user_agent = value;
        if (name == "authorization") request.authorization = value;
    }
    Route route;
    route.status = 404;
    {
        std::unique_lock lock(mutex_);
        log_.push_back(request);
        if (const auto found = routes_.find(request.target.substr(0, request.target.find('?'))); found != routes_.end())
            route = found->second;
        changed_.notify_all();
        if (route.hold) changed_.wait(lock, [&] { return released_ || stopping_; });
    }

    std::uintmax_t length = route.body.size();
    if (!route.body_file.empty()) length = std::filesystem::file_size(route.body_file);
    std::string response = "HTTP/1.1 " + std::to_string(route.status) + " Whatever\r\nConnection: close\r\n";
    if (route.status != 204 && !route.no_length) response += "Content-Length: " + std::to_string(route.stall ? length + 1000 : length) + "\r\n";
    for (const auto& [name, value] : route.headers) response += name + ": " + value + "\r\n";
    response += "\r\n";
    if (!write_all(ssl, response.data(), response.size())) return done();
    if (route.stall) {
        write_all(ssl, route.body.data(), std::min<std::size_t>(route.body.size(), 10));
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_; });
        return done();
    }
    if (route.body_file.empty()) {
        write_all(ssl, route.body.data(), route.body.size());
    } else {
        std::ifstream in(route.body_file, std::ios::binary);
        std::vector<char> chunk(1 << 20);
        while (in) {
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            if (!write_all(ssl, chunk.data(), static_cast<std::size_t>(in.gcount()))) break;
        }
    }
    done();
}

}  // namespace tessary::testing
