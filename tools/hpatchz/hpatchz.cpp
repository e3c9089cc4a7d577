// hpatchz: applies a patch to the old file and writes the new one. Two formats are understood,
// told apart by the patch's first bytes: the Brimvale patch format (made by brimvale-dist and
// brimvale-diff; the old file is read where its records point and checked by its SHA-256, the new
// file checked by its SHA-256 as it is written), and a zstd "patch-from" patch, a zstd frame
// compressed with the old file as its prefix (what `zstd --patch-from=OLD NEW -o PATCH` writes;
// the old file is then mapped whole, as the decoder's prefix).
//
// Memory is bounded by the zstd windows, not by the file sizes. The new file is written to a
// temporary beside it and renamed into place only once the whole patch has been applied and
// checked, so a failed run leaves no new file behind.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apply.hpp"

namespace {

constexpr std::string_view usage_line = "usage: hpatchz [-f] OLD PATCH NEW";

constexpr std::string_view help_text =
    "\n"
    "Applies PATCH to OLD and writes NEW. PATCH is a Brimvale patch (as made by brimvale-dist\n"
    "or brimvale-diff) or a zstd frame compressed with OLD as its prefix (as made by\n"
    "`zstd --patch-from=OLD NEW -o PATCH`).\n"
    "\n"
    "  -f          overwrite NEW when it exists\n"
    "  -h, --help  print this help\n"
    "\n"
    "The last three arguments are always OLD, PATCH and NEW, so a path may begin with '-'.\n"
    "Exit status 0 on success; otherwise one line on standard error says what went wrong\n"
    "and NEW is left untouched.\n";

// What ends a run: its text becomes the one line on standard error.
struct Failure {
    std::string text;
};

std::string system_text(int error) {
    return std::generic_category().message(error);
}

// Owns a file descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now and reports the error a deferred write may surface only here.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

// An input file: open, a regular file, its size and permission bits known.
struct InputFile {
    Fd fd;
    std::uint64_t size = 0;
    mode_t mode = 0644;

    static InputFile open(const std::string& path, const std::string& what) {
        const auto fail = [&](const std::string& reason) {
            return Failure{"cannot open " + what + " " + path + ": " + reason};
        };
        InputFile file;
        file.fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.fd.get() < 0) {
            throw fail(system_text(errno));
        }
        struct stat info {};
        if (::fstat(file.fd.get(), &info) != 0) {
            throw fail(system_text(errno));
        }
        if (!S_ISREG(info.st_mode)) {
            throw fail("not a regular file");
        }
        file.size = static_cast<std::uint64_t>(info.st_size);
        file.mode = info.st_mode & 0777;
        return file;
    }
};

// The new file: a temporary beside it until commit() renames it into place. A temporary that is
// never committed is removed.
class NewFile {
public:
    static NewFile create(const std::string& path, mode_t mode) {
        const std::filesystem::path target(path);
        std::string temp_name = ".";
        temp_name += target.filename().string();
        temp_name += ".hpatchz-XXXXXX";
        NewFile out(path);
        out.temp_ = (target.parent_path() / temp_name).string();
        out.fd_ = Fd(::mkostemp(out.temp_.data(), O_CLOEXEC));
        if (out.fd_.get() < 0) {
            out.temp_.clear();
            throw out.failure(errno);
        }
        // The new version of a file keeps the old one's permission bits, so an executable stays
        // executable; set-id bits are not carried over.
        if (::fchmod(out.fd_.get(), mode) != 0) {
            throw out.failure(errno);
        }
        return out;
    }

    NewFile(NewFile&& other) noexcept
        : path_(std::move(other.path_)), temp_(std::exchange(other.temp_, {})),
          fd_(std::move(other.fd_)) {}
    NewFile& operator=(NewFile&&) = delete;
    ~NewFile() {
        if (!temp_.empty()) {
            // Best effort: the run has already failed with its own message.
            ::unlink(temp_.c_str());
        }
    }

    void write(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t written = ::write(fd_.get(), data, size);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw failure(errno);
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
    }

    void commit(bool overwrite) {
        if (fd_.close() != 0) {
            throw failure(errno);
        }
        if (overwrite) {
            if (::rename(temp_.c_str(), path_.c_str()) != 0) {
                throw failure(errno);
            }
        } else if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(),
                               RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) {
                throw exists(path_);
            }
            // A file system without the no-replace rename: check, then rename.
            if (errno != EINVAL && errno != ENOSYS) {
                throw failure(errno);
            }
            refuse_existing(path_);
            if (::rename(temp_.c_str(), path_.c_str()) != 0) {
                throw failure(errno);
            }
        }
        temp_.clear();
    }

    static Failure exists(const std::string& path) {
        return Failure{"the output " + path + " already exists; use -f to overwrite it"};
    }

    static void refuse_existing(const std::string& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0) {
            throw exists(path);
        }
    }

private:
    explicit NewFile(std::string path) : path_(std::move(path)) {}

    Failure failure(int error) const {
        return Failure{"cannot write the output " + path_ + ": " + system_text(error)};
    }

    std::string path_;
    std::string temp_;
    Fd fd_;
};

std::string failure_text(const brimvale::patch::PatchError& error, const std::string& old,
                         const std::string& patch) {
    using brimvale::patch::Problem;
    switch (error.problem()) {
    case Problem::not_a_patch:
        return "not a patch: " + patch + " " + error.what();
    case Problem::empty:
        return "not a patch: " + patch + " is empty";
    case Problem::damaged:
        return "damaged patch " + patch + ": " + error.what();
    case Problem::wrong_old:
        return "checksum mismatch: the patch " + patch +
               " was made from different old content than " + old + ", or it is damaged";
    case Problem::window_too_large:
        return "the patch " + patch + " needs a larger window than this applier supports";
    case Problem::needs_dictionary:
        return "not a patch from an old file: " + patch + " needs a zstd dictionary";
    case Problem::read_old:
        return "cannot read the old file " + old + ": " + error.what();
    case Problem::read_patch:
        return "cannot read the patch " + patch + ": " + error.what();
    case Problem::out_of_memory:
        return "out of memory";
    }
    return error.what();
}

void apply(const std::string& old_path, const std::string& patch_path, const std::string& new_path,
           bool overwrite) {
    using brimvale::patch::FdInput;
    using brimvale::patch::Problem;
    if (!overwrite) {
        NewFile::refuse_existing(new_path);
    }
    const InputFile old_file = InputFile::open(old_path, "the old file");
    const InputFile patch_file = InputFile::open(patch_path, "the patch");
    ::posix_fadvise(patch_file.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    FdInput old(old_file.fd.get(), old_file.size, Problem::read_old);
    FdInput patch(patch_file.fd.get(), patch_file.size, Problem::read_patch);

    NewFile out = NewFile::create(new_path, old_file.mode);
    // Output is gathered into blocks of a quarter megabyte, so that small pieces cost no system
    // call each.
    std::vector<char> block;
    block.reserve(std::size_t{1} << 18);
    try {
        brimvale::patch::apply(old, patch, [&](std::string_view piece) {
            if (block.size() + piece.size() > block.capacity()) {
                out.write(block.data(), block.size());
                block.clear();
                if (piece.size() >= block.capacity()) {
                    out.write(piece.data(), piece.size());
                    return;
                }
            }
            block.insert(block.end(), piece.begin(), piece.end());
        });
    } catch (const brimvale::patch::PatchError& error) {
        throw Failure{failure_text(error, old_path, patch_path)};
    }
    out.write(block.data(), block.size());
    out.commit(overwrite);
}

int usage_error(const std::string& problem) {
    std::fprintf(stderr, "hpatchz: %s; %.*s\n", problem.c_str(),
                 static_cast<int>(usage_line.size()), usage_line.data());
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
        std::printf("%.*s\n%.*s", static_cast<int>(usage_line.size()), usage_line.data(),
                    static_cast<int>(help_text.size()), help_text.data());
        return 0;
    }
    if (args.size() < 3) {
        return usage_error("expected OLD PATCH NEW");
    }
    bool overwrite = false;
    for (std::size_t i = 0; i + 3 < args.size(); ++i) {
        if (args[i] == "-f") {
            overwrite = true;
        } else if (args[i] != "--") {
            return usage_error("unknown option " + args[i]);
        }
    }
    const std::size_t first_path = args.size() - 3;
    try {
        apply(args[first_path], args[first_path + 1], args[first_path + 2], overwrite);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "hpatchz: %s\n", failure.text.c_str());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fputs("hpatchz: out of memory\n", stderr);
        return 1;
    }
    return 0;
}
