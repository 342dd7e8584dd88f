/*
 * Checks an update, puts it in place of the program file and can start a program in place of the
 * current process. The ELF header is judged before anything touches the disk; then a temporary
 * file is written, flushed, closed and renamed over the target, so a failure before the rename
 * leaves the old file in place. Writing, flushing and renaming go through an InstallFiles object,
 * while NewFile owns the temporary file until the rename succeeds.
 */
#include "installer.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tessary::platform {

namespace {

#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr std::uint16_t kMachine = EM_386;
#elif defined(__arm__)
constexpr std::uint16_t kMachine = EM_ARM;
#else
#error "unknown processor architecture"
#endif
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kByteOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

std::string system_error_text(std::string_view what, int error) {
    return std::string(what) + ": " + std::generic_category().message(error);
}

class SystemFiles final : public InstallFiles {};

// Closes the descriptor and removes the new file unless the installation got past the rename.
class NewFile {
public:
    NewFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    // Runs after a failure's return text is built, so these calls cannot disturb the errno it
    // reports.
    ~NewFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    int close() {
        const int result = ::close(fd_);
        // Cleared even when closing fails, because Linux has released the number by then and
        // another thread may already be using it.
        fd_ = -1;
        return result;
    }
    void keep() { path_.clear(); }

private:
    int fd_;
    std::string path_;
};

}  // namespace

ssize_t InstallFiles::write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int InstallFiles::fsync(int fd) { return ::fsync(fd); }
int InstallFiles::rename(const char* from, const char* to) { return ::rename(from, to); }

std::optional<std::string> check_executable_image(std::span<const std::uint8_t> package) {
    constexpr std::size_t kHeaderSize = kClass == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    // The size test comes first: everything read below lies within the header it guarantees.
    if (package.size() < kHeaderSize || std::memcmp(package.data(), ELFMAG, SELFMAG) != 0)
        return "the update package is not a program for this system";
    std::uint16_t type = 0;
    std::uint16_t machine = 0;
    // e_type and e_machine follow the identification bytes in both classes.
    std::memcpy(&type, package.data() + EI_NIDENT, sizeof type);
    // EI_NIDENT is 16, so e_type takes bytes 16 and 17 and e_machine starts at 18.
    std::memcpy(&machine, package.data() + EI_NIDENT + 2, sizeof machine);
    // ET_DYN is accepted too, since position-independent executables carry that type.
    if (package[EI_CLASS] != kClass || package[EI_DATA] != kByteOrder || package[EI_VERSION] != EV_CURRENT ||
        (type != ET_EXEC && type != ET_DYN) || machine != kMachine)
        return "the update package is not a program for this computer";
    return std::nullopt;
}

std::optional<std::string> install_executable(std::span<const std::uint8_t> package,
                                              const std::filesystem::path& executable, InstallFiles& files) {
    if (auto error = check_executable_image(package)) return error;

    std::error_code ec;
    // Resolves symbolic links, so the rename replaces the real file and not a link to it.
    const std::filesystem::path target = std::filesystem::canonical(executable, ec);
    if (ec) return "cannot find the program file: " + ec.message();
    struct stat old {};
    if (::stat(target.c_str(), &old) != 0) return system_error_text("cannot read the program file", errno);

    // The same directory keeps the rename within one file system. A target /opt/app/tool gives
    // /opt/app/.tool.update-XXXXXX, and mkstemp overwrites the X's in this string, which then
    // holds the real name.
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return system_error_text("cannot create the new program file", errno);
    NewFile file(fd, pattern);

    // mkstemp creates the file with mode 0600, without execute permission; the mask drops the file
    // type bits from st_mode.
    if (::fchmod(file.fd(), old.st_mode & 07777) != 0)
        return system_error_text("cannot set the new program file's mode", errno);
    // A write may take only part of the data: if 4096 of 10000 bytes are taken, the next one
    // starts at 4096 with 5904 left.
    for (std::size_t done = 0; done < package.size();) {
        const ssize_t wrote = files.write(file.fd(), package.data() + done, package.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno, so it is reported as EIO instead of looping
        // forever.
        if (wrote <= 0) return system_error_text("cannot write the new program file", wrote < 0 ? errno : EIO);
        done += static_cast<std::size_t>(wrote);
    }
    // Flushed before the rename, or a crash could leave the program's name on incomplete contents.
    if (files.fsync(file.fd()) != 0) return system_error_text("cannot flush the new program file", errno);
    if (file.close() != 0) return system_error_text("cannot close the new program file", errno);
    if (files.rename(file.path().c_str(), target.c_str()) != 0)
        return system_error_text("cannot put the new program file in place", errno);
    // The temporary name is gone after the rename, so the destructor must not unlink it.
    file.keep();

    // Makes the rename itself durable. Should this fail, a crash could at worst bring back the
    // old file, which still works, so the installation stands.
    if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

std::optional<std::string> install_executable(std::span<const std::uint8_t> package,
                                              const std::filesystem::path& executable) {
    SystemFiles files;
    return install_executable(package, executable, files);
}

const std::filesystem::path& running_executable() {
    static const std::filesystem::path path = [] {
        std::error_code ec;
        auto resolved = std::filesystem::read_symlink("/proc/self/exe", ec);
        // A failed lookup gives an empty path, which is kept for later calls as well.
        return ec ? std::filesystem::path() : resolved;
    }();
    return path;
}

std::string exec_program(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    // The pointers borrow the strings in arguments; execv does not modify them.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return system_error_text("cannot start the updated program", errno);
}

}  // namespace tessary::platform
