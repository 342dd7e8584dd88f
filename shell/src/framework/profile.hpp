#pragma once
// The web view's profile and cache folders: the application's identifier under the user's data
// and cache folders. The profile holds the page's databases (the device token among them), the
// cache what the web view fetched: both are made this user's alone before a web view exists,
// whatever the umask, and a folder that an earlier run left open to others is closed again.

#include <string>

namespace tessary::framework {

struct ProfileFolders {
    std::string data;
    std::string cache;
};

// Creates both folders (and missing parents) with mode 0700, or takes away every right of
// others from an existing one. Throws std::runtime_error naming the folder when that cannot be
// done (it belongs to another user, or is not a folder).
ProfileFolders private_profile_folders(const std::string& identifier);

}  // namespace tessary::framework
