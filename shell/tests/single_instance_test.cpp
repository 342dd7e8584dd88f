/*
 * Checks against the real file system that private_dir yields a folder only its user can enter,
 * and that acquire_instance_lock lets one holder at a time work in such a folder. The tests steer
 * private_dir through the process environment: XDG_RUNTIME_DIR when set, otherwise TMPDIR. That
 * state is shared by the whole process, so each test sets or clears the variable before its first
 * call.
 */
#include "framework/single_instance.hpp"

#include <gtest/gtest.h>
#include <glib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tessary::framework::acquire_instance_lock;
using tessary::framework::private_dir;

struct TemporaryRuntime {
    fs::path root;
    TemporaryRuntime() {
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/tessary-runtime-XXXXXX";
        root = ::mkdtemp(pattern);
        ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    }
    ~TemporaryRuntime() { fs::remove_all(root); }
};

TEST(PrivateDir, IsMadeForThisUserAloneAndRefusedOtherwise) {
    TemporaryRuntime runtime;
    const std::string dir = private_dir("app.example.test");
    EXPECT_EQ(dir, (runtime.root / "app.example.test").string());
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    // The mask drops the file-type bits that st_mode also carries, leaving only the permissions to
    // compare.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(private_dir("app.example.test"), dir);  // an existing private folder is fine

    ::chmod(dir.c_str(), 0755);
    EXPECT_THROW(private_dir("app.example.test"), std::runtime_error);
    // The link may dangle until its target is made on the next line. The target then gets mode
    // 0700, so the link itself is the only ground left for refusal.
    fs::create_symlink(runtime.root / "elsewhere", runtime.root / "linked");
    fs::create_directory(runtime.root / "elsewhere");
    ::chmod((runtime.root / "elsewhere").c_str(), 0700);
    EXPECT_THROW(private_dir("linked"), std::runtime_error);
}

// Without a runtime folder the private folder lies in the shared temporary folder, where
// another user may have made it first: it is refused with one line that names it.
TEST(PrivateDir, ATemporaryFolderNotOursAloneIsRefusedByName) {
    char pattern[] = "/tmp/tessary-tmp-XXXXXX";
    const fs::path tmp = ::mkdtemp(pattern);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", tmp.c_str(), 1);
    // In the shared folder the name ends in the user id, for example app.example.test-1000 for
    // user 1000.
    const std::string dir = (tmp / ("app.example.test-" + std::to_string(::getuid()))).string();
    EXPECT_EQ(private_dir("app.example.test"), dir);

    // The cases run in this order on the same path, and each starts from what the one before left
    // there.
    std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"ours, open to others", [&] { ::chmod(dir.c_str(), 0755); }},
        {"a link to a private folder", [&] {
             fs::remove_all(dir);
             fs::create_directory(tmp / "elsewhere");
             ::chmod((tmp / "elsewhere").c_str(), 0700);
             fs::create_symlink(tmp / "elsewhere", dir);
         }},
    };
    // Only root may give a folder to another user, so other users run just the first two cases.
    if (::getuid() == 0) {
        cases.emplace_back("another user's", [&] {
            // Here dir is still the link from the case before; remove deletes the link and leaves
            // its target.
            fs::remove(dir);
            fs::create_directory(dir);
            ::chmod(dir.c_str(), 0700);
            ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        });
    }
    for (const auto& [name, arrange] : cases) {
        SCOPED_TRACE(name);
        arrange();
        try {
            private_dir("app.example.test");
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(dir), std::string::npos) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }
    fs::remove_all(tmp);
}

TEST(InstanceLock, TheFirstHoldsItAndALaterStartOnlyTellsTheFirst) {
    TemporaryRuntime runtime;
    const std::string dir = private_dir("app.example.test");
    int told = 0;
    auto first = acquire_instance_lock(dir, [&told] { ++told; });
    ASSERT_TRUE(first.has_value());
    auto second = acquire_instance_lock(dir, [] { FAIL() << "a later start never listens"; });
    EXPECT_FALSE(second.has_value());
    // The notice arrives through the default GLib main context, which nothing else runs here.
    // Polling without blocking, 200 rounds of 5 ms, gives it about a second and then lets the test
    // fail instead of hang.
    for (int i = 0; i < 200 && told == 0; ++i) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(5000);
    }
    EXPECT_EQ(told, 1);

    // Once the first has ended, the next start holds the lock again.
    first.reset();
    auto next = acquire_instance_lock(dir, [] {});
    EXPECT_TRUE(next.has_value());
}

}  // namespace
