#pragma once
// Installing an update on this platform: the package is the new program executable, which
// replaces the running one's file in place. The running image stays mapped, so the process
// keeps working until it restarts into the new file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tessary::platform {

// The file operations of an installation, one virtual each so tests can make any of them fail.
class InstallFiles {
public:
    virtual ~InstallFiles() = default;
    virtual ssize_t write(int fd, const void* data, std::size_t size);
    virtual int fsync(int fd);
    virtual int rename(const char* from, const char* to);
};

// Nothing when the bytes are an ELF executable of this build's class, byte order and machine.
std::optional<std::string> check_executable_image(std::span<const std::uint8_t> package);

// Writes the package to a new file made exclusively beside the resolved executable (with the
// old file's mode), flushes it and renames it over the executable. On any failure the new file
// is removed and the old one is left as it was. Returns nothing on success, else the reason.
std::optional<std::string> install_executable(std::span<const std::uint8_t> package,
                                              const std::filesystem::path& executable, InstallFiles& files);
std::optional<std::string> install_executable(std::span<const std::uint8_t> package,
                                              const std::filesystem::path& executable);

// The running program's file, resolved on the first call. Call it at start-up: once the file
// has been replaced the kernel no longer names the running image's path.
const std::filesystem::path& running_executable();

// Replaces this process with the program at the path, given the arguments (argv[0] first).
// Returns only when that fails, with the reason.
std::string exec_program(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace tessary::platform
