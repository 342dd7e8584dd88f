/*
 * Builds the two folder paths from GLib's user folders and the identifier, then makes each one
 * private in turn, data before cache. The first failure throws, so a cache failure leaves the data
 * folder already created or tightened.
 */
#include "profile.hpp"

#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tessary::framework {

namespace {

[[noreturn]] void refuse(const std::string& folder, const std::string& why) {
    throw std::runtime_error("cannot make the folder " + folder + " private to this user: " + why);
}

void make_private(const std::string& folder) {
    // An existing folder also counts as success here and keeps its old mode, hence the checks that
    // follow.
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) refuse(folder, std::strerror(errno));
    // Checked and changed through one open descriptor, so what is checked is what is changed.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) refuse(folder, std::strerror(errno));
    struct stat info {};
    std::string failure;
    // Ownership is tested before the mode. 0755 has bits in 077 and becomes 0700; a mode without
    // such bits is left alone.
    if (::fstat(fd, &info) != 0) {
        failure = std::strerror(errno);
    } else if (info.st_uid != ::getuid()) {
        failure = "it belongs to another user";
    } else if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        failure = std::strerror(errno);
    }
    ::close(fd);
    // Thrown only after the close, so that a refusal does not leak the descriptor.
    if (!failure.empty()) refuse(folder, failure);
}

}  // namespace

ProfileFolders private_profile_folders(const std::string& identifier) {
    ProfileFolders folders{std::string(g_get_user_data_dir()) + "/" + identifier,
                           std::string(g_get_user_cache_dir()) + "/" + identifier};
    make_private(folders.data);
    make_private(folders.cache);
    return folders;
}

}  // namespace tessary::framework
