#include "framework/single_instance.hpp"

#include <gtest/gtest.h>
#include <glib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using tessary::framework::acquire_instance_lock;
using tessary::framework::private_dir;

struct TemporaryRuntime {
    fs::path root;
    TemporaryRuntime() {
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
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(private_dir("app.example.test"), dir);  // an existing private folder is fine

    ::chmod(dir.c_str(), 0755);
    EXPECT_THROW(private_dir("app.example.test"), std::runtime_error);
    fs::create_symlink(runtime.root / "elsewhere", runtime.root / "linked");
    fs::create_directory(runtime.root / "elsewhere");
    ::chmod((runtime.root / "elsewhere").c_str(), 0700);
    EXPECT_THROW(private_dir("linked"), std::runtime_error);
}

TEST(InstanceLock, TheFirstHoldsItAndALaterStartOnlyTellsTheFirst) {
    TemporaryRuntime runtime;
    const std::string dir = private_dir("app.example.test");
    int told = 0;
    auto first = acquire_instance_lock(dir, [&told] { ++told; });
    ASSERT_TRUE(first.has_value());
    auto second = acquire_instance_lock(dir, [] { FAIL() << "a later start never listens"; });
    EXPECT_FALSE(second.has_value());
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
