#include "platform/platform.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimvale::platform {

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now, reporting the error a deferred write may surface only here.
    std::error_code close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? std::error_code() : last_error();
    }

private:
    int fd_;
};

} // namespace

std::optional<std::filesystem::path> local_app_data_dir() {
    // The XDG base directory rules: $XDG_DATA_HOME when it is an absolute path, else
    // ~/.local/share.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* entry = ::getpwuid(::getuid());
        home = entry != nullptr ? entry->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(home) / ".local" / "share";
}

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes,
                           bool durable) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        return last_error();
    }
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (durable && ::fsync(fd.get()) != 0) {
        return last_error();
    }
    return fd.close();
}

std::error_code sync_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return last_error();
    }
    if (::fsync(fd.get()) != 0) {
        return last_error();
    }
    return fd.close();
}

std::optional<FileMetadata> file_metadata(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // tv_sec is the floor of the time, so a time before the epoch is negative here; such times
    // count as 0, like every other modification time the launcher records.
    const std::int64_t seconds = info.st_mtim.tv_sec;
    return FileMetadata{static_cast<std::uint64_t>(info.st_size), seconds < 0 ? 0 : seconds};
}

std::string program_file_name(std::string_view stem) {
    return std::string(stem);
}

} // namespace brimvale::platform
