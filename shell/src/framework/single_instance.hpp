#pragma once
// Single instance without a session bus: a lock file and a Unix socket in a private folder
// (mode 0700, owned by this user) under the user's runtime folder, named after the
// application's identifier. The first start holds the lock and listens; a later start finds
// the lock taken, tells the first over the socket and ends. Only peers of the same user are
// listened to. (With a session bus the GTK application's own uniqueness does this job.)

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessary::framework {

// The private folder: $XDG_RUNTIME_DIR/identifier, or /tmp/identifier-uid when there is no
// runtime folder. Created when missing;
// an existing one must be a real folder of this user that no one else may enter. Throws
// std::runtime_error otherwise.
std::string private_dir(const std::string& identifier);

class InstanceLock {
public:
    virtual ~InstanceLock() = default;
};

// Takes the lock and listens, calling `on_second` on the main thread for each later start; or,
// when another instance holds it, tells that one and answers nothing. Throws
// std::runtime_error when neither works.
std::optional<std::unique_ptr<InstanceLock>> acquire_instance_lock(const std::string& dir,
                                                                   std::function<void()> on_second);

}  // namespace tessary::framework
