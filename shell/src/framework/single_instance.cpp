#include "single_instance.hpp"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace tessary::framework {

std::string private_dir(const std::string& identifier) {
    // Without a runtime folder, GLib would offer the cache folder, where the web view keeps its
    // cache under the same name; the temporary folder with the user's id is the usual stand-in
    // (the owner and mode checks below make it safe there too).
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    const bool in_runtime = runtime != nullptr && *runtime == '/';
    const std::string dir = in_runtime
                                ? std::string(runtime) + "/" + identifier
                                : std::string(g_get_tmp_dir()) + "/" + identifier + "-" + std::to_string(::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create the folder " + dir + ": " + std::strerror(errno));
    // In the shared temporary folder anyone may have made it first: it is used only when it is
    // this user's alone, never changed, and the message says what to do (one line).
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
        (info.st_mode & 077) != 0) {
        throw std::runtime_error("the folder " + dir + " is not this user's alone (a folder of this user, mode 0700): " +
                                 (in_runtime ? "remove it" : "remove it, or set XDG_RUNTIME_DIR to a private folder"));
    }
    return dir;
}

namespace {

class SocketLock final : public InstanceLock {
public:
    SocketLock(int fd, std::string socket_path, std::function<void()> on_second)
        : fd_(fd), socket_path_(std::move(socket_path)), on_second_(std::move(on_second)) {
        ::unlink(socket_path_.c_str());  // left behind by an instance that did not end cleanly
        GSocketAddress* address = g_unix_socket_address_new(socket_path_.c_str());
        service_ = g_socket_service_new();
        GError* error = nullptr;
        const bool listening = g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                                                             G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
        g_object_unref(address);
        if (!listening) {
            g_clear_error(&error);
            g_object_unref(service_);
            ::close(fd_);
            throw std::runtime_error("cannot listen for later starts");
        }
        ::chmod(socket_path_.c_str(), 0600);
        g_signal_connect(service_, "incoming", G_CALLBACK(on_incoming), this);
        g_socket_service_start(service_);
    }

    ~SocketLock() override {
        g_socket_service_stop(service_);
        g_socket_listener_close(G_SOCKET_LISTENER(service_));
        g_object_unref(service_);
        ::unlink(socket_path_.c_str());
        ::close(fd_);
    }

private:
    static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
        auto* self = static_cast<SocketLock*>(data);
        GSocket* socket = g_socket_connection_get_socket(connection);
        GCredentials* credentials = g_socket_get_credentials(socket, nullptr);
        const bool same_user = credentials != nullptr && g_credentials_get_unix_user(credentials, nullptr) == ::getuid();
        if (credentials != nullptr) g_object_unref(credentials);
        // What the later start sends is never read: its arguments have no effect.
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        if (same_user) self->on_second_();
        return TRUE;
    }

    int fd_;
    std::string socket_path_;
    std::function<void()> on_second_;
    GSocketService* service_ = nullptr;
};

bool tell_first_instance(const std::string& socket_path) {
    GSocketClient* client = g_socket_client_new();
    GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
    GSocketConnection* connection =
        g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
    g_object_unref(address);
    g_object_unref(client);
    if (connection == nullptr) return false;
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
    return true;
}

}  // namespace

std::optional<std::unique_ptr<InstanceLock>> acquire_instance_lock(const std::string& dir,
                                                                   std::function<void()> on_second) {
    const std::string lock_path = dir + "/instance.lock";
    const std::string socket_path = dir + "/instance.sock";
    // The first instance may be between taking the lock and listening: try for a little while.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) throw std::runtime_error("cannot open the instance lock");
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return std::make_unique<SocketLock>(fd, socket_path, std::move(on_second));
        }
        ::close(fd);
        if (tell_first_instance(socket_path)) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("another instance holds the lock but does not answer");
}

}  // namespace tessary::framework
