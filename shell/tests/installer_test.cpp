// Replacing the program file with a verified update: all or nothing.

#include "platform/installer.hpp"
#include "update_service.hpp"

#include <elf.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <set>

namespace {

using tessary::platform::install_executable;
using tessary::platform::InstallFiles;
using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::write_file;

class ScriptedFiles : public InstallFiles {
public:
    std::function<ssize_t(int, const void*, std::size_t)> on_write;
    std::function<int(int)> on_fsync;
    std::function<int(const char*, const char*)> on_rename;

    ssize_t write(int fd, const void* data, std::size_t size) override {
        return on_write ? on_write(fd, data, size) : InstallFiles::write(fd, data, size);
    }
    int fsync(int fd) override { return on_fsync ? on_fsync(fd) : InstallFiles::fsync(fd); }
    int rename(const char* from, const char* to) override {
        return on_rename ? on_rename(from, to) : InstallFiles::rename(from, to);
    }
};

int fail_with(int error) {
    errno = error;
    return -1;
}

class InstallerTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path program = dir.path() / "tessary";
    std::filesystem::path link = dir.path() / "tessary-link";
    std::string old_bytes = read_file("/proc/self/exe");
    std::string new_bytes = old_bytes + "the new build";

    void SetUp() override {
        write_file(program, old_bytes);
        std::filesystem::permissions(program, std::filesystem::perms(0750));
        std::filesystem::create_symlink(program, link);
    }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) out.insert(entry.path().filename());
        return out;
    }
    static std::span<const std::uint8_t> span(const std::string& text) {
        return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    }
};

TEST_F(InstallerTest, ReplacesTheResolvedProgramKeepingItsMode) {
    ScriptedFiles files;
    // Short writes are carried on, not mistaken for the end.
    files.on_write = [](int fd, const void* data, std::size_t size) { return ::write(fd, data, std::min<std::size_t>(size, 4096)); };
    ASSERT_EQ(install_executable(span(new_bytes), link, files), std::nullopt);
    EXPECT_EQ(read_file(program), new_bytes);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::status(program).permissions(), std::filesystem::perms(0750));
    EXPECT_EQ(names(), (std::set<std::string>{"tessary", "tessary-link"}));
}

TEST_F(InstallerTest, AFailureLeavesTheOldProgramAsItWas) {
    const auto patched = [&](std::size_t at, std::uint8_t value) {
        std::string bytes = new_bytes;
        bytes[at] = static_cast<char>(value);
        return bytes;
    };
    struct Case {
        const char* name;
        std::string package;
        std::function<void(ScriptedFiles&)> arrange;
        const char* error;
    };
    const Case cases[] = {
        {"write fails", new_bytes,
         [](ScriptedFiles& f) { f.on_write = [](int, const void*, std::size_t) -> ssize_t { return fail_with(ENOSPC); }; },
         "cannot write the new program file: No space left on device"},
        {"write makes no progress", new_bytes,
         [](ScriptedFiles& f) { f.on_write = [](int, const void*, std::size_t) -> ssize_t { return 0; }; },
         "cannot write the new program file: Input/output error"},
        {"fsync fails", new_bytes, [](ScriptedFiles& f) { f.on_fsync = [](int) { return fail_with(EIO); }; },
         "cannot flush the new program file: Input/output error"},
        {"rename fails", new_bytes,
         [](ScriptedFiles& f) { f.on_rename = [](const char*, const char*) { return fail_with(EACCES); }; },
         "cannot put the new program file in place: Permission denied"},
        {"not a program", "#!/bin/sh\nrm -rf ~\n", {}, "the update package is not a program for this system"},
        {"too short", new_bytes.substr(0, 20), {}, "the update package is not a program for this system"},
        {"another machine", patched(EI_NIDENT + 2, EM_AARCH64), {}, "the update package is not a program for this computer"},
        {"another class", patched(EI_CLASS, ELFCLASS32), {}, "the update package is not a program for this computer"},
        {"another byte order", patched(EI_DATA, ELFDATA2MSB), {}, "the update package is not a program for this computer"},
        {"not executable", patched(EI_NIDENT, ET_REL), {}, "the update package is not a program for this computer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFiles files;
        if (c.arrange) c.arrange(files);
        EXPECT_EQ(install_executable(span(c.package), link, files), c.error);
        EXPECT_TRUE(read_file(program) == old_bytes);
        EXPECT_EQ(std::filesystem::status(program).permissions(), std::filesystem::perms(0750));
        EXPECT_EQ(names(), (std::set<std::string>{"tessary", "tessary-link"}));
    }
}

}  // namespace
