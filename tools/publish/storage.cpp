#include "storage.hpp"

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/model/digest.hpp"
#include "core/model/text.hpp"
#include "failure.hpp"

namespace brimvale::dist {

namespace {

constexpr std::size_t block_size = 1 << 20;

// Owns a file descriptor.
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

private:
    int fd_;
};

Failure io_failure(std::string_view what, const std::filesystem::path& path, int error) {
    return Failure(std::string(what) + " " + display_text(path) + ": " + system_text(error));
}

// Reads up to `size` bytes, retrying interrupted reads; 0 means the end of the file.
std::size_t read_some(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            return static_cast<std::size_t>(-1);
        }
    }
}

} // namespace

std::string system_text(int error) {
    return std::generic_category().message(error);
}

MappedFile MappedFile::open(const std::filesystem::path& path) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        throw io_failure("cannot read", path, errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        throw io_failure("cannot read", path, errno);
    }
    if (!S_ISREG(info.st_mode)) {
        throw Failure("cannot read " + display_text(path) + ": not a regular file");
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size == 0) {
        return MappedFile(nullptr, 0);
    }
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) {
        throw io_failure("cannot map", path, errno);
    }
    ::madvise(data, size, MADV_SEQUENTIAL);
    return MappedFile(data, size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
    if (data_ != nullptr) {
        ::munmap(data_, size_);
    }
}

PendingFile PendingFile::create(const std::filesystem::path& target) {
    // A dot name keeps the temporary out of the way of anyone listing the tree; mkstemp makes it
    // unique, so two publishers never write into each other's temporary.
    std::string name = ".";
    name += target.filename().string();
    name += ".tmp-XXXXXX";
    std::string pattern = (target.parent_path() / name).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        throw io_failure("cannot create a file beside", target, errno);
    }
    return PendingFile(target, std::filesystem::path(pattern), fd);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})),
      fd_(std::exchange(other.fd_, -1)) {}

PendingFile::~PendingFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!temp_.empty()) {
        // Best effort: the command is already failing with its own message.
        std::error_code ignored;
        std::filesystem::remove(temp_, ignored);
    }
}

void PendingFile::fail(int error) const {
    throw io_failure("cannot write", target_, error);
}

void PendingFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void PendingFile::commit() {
    // The tree is served as it is, so its files are readable by the web server's user. The data
    // reaches the disk before the rename, so a crash never leaves a published name holding a
    // short or empty file.
    if (::fchmod(fd_, 0644) != 0 || ::fsync(fd_) != 0) {
        fail(errno);
    }
    if (::close(std::exchange(fd_, -1)) != 0) {
        fail(errno);
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        fail(errno);
    }
    temp_.clear();
}

void write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    PendingFile file = PendingFile::create(target);
    file.write(bytes);
    file.commit();
}

std::string copy_file_hashed(const std::filesystem::path& source,
                             const std::filesystem::path& target) {
    const Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        throw io_failure("cannot read", source, errno);
    }
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    PendingFile out = PendingFile::create(target);
    Sha256 digest;
    std::vector<char> buffer(block_size);
    for (;;) {
        const std::size_t got = read_some(in.get(), buffer.data(), buffer.size());
        if (got == static_cast<std::size_t>(-1)) {
            throw io_failure("cannot read", source, errno);
        }
        if (got == 0) {
            break;
        }
        const std::string_view block(buffer.data(), got);
        digest.update(block);
        out.write(block);
    }
    out.commit();
    return digest.finish_hex();
}

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) {
        return std::nullopt;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        return std::nullopt;
    }
    return size;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw io_failure("cannot read", path, errno);
    }
    std::string content;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const std::size_t got = read_some(fd.get(), buffer.data(), buffer.size());
        if (got == static_cast<std::size_t>(-1)) {
            throw io_failure("cannot read", path, errno);
        }
        if (got == 0) {
            return content;
        }
        if (content.size() + got > limit) {
            throw Failure("cannot read " + display_text(path) + ": larger than " +
                          std::to_string(limit) + " bytes");
        }
        content.append(buffer.data(), got);
    }
}

void make_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        throw Failure("cannot create the directory " + display_text(dir) + ": " + ec.message());
    }
}

void sync_directory(const std::filesystem::path& dir) {
    const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        throw io_failure("cannot flush the directory", dir, errno);
    }
}

} // namespace brimvale::dist
