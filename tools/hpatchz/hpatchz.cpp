// hpatchz: applies a zstd "patch-from" patch, a zstd frame compressed with the old file as its
// prefix (what `zstd --patch-from=OLD NEW -o PATCH` writes), to the old file.
//
// The old file is memory-mapped and referenced as the decoder's prefix; the patch is read and the
// new file written in blocks. Memory is the old file's mapping, the decoder's window buffer (the
// frame's window, or the new file's size when that is smaller) and two small buffers. The new file
// is written to a temporary beside it and renamed into place only once the whole patch has decoded
// and its checksum matched, so a failed run leaves no new file behind.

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

#include <zstd.h>
#include <zstd_errors.h>

namespace {

constexpr std::string_view usage_line = "usage: hpatchz [-f] OLD PATCH NEW";

constexpr std::string_view help_text =
    "\n"
    "Applies PATCH to OLD and writes NEW. PATCH is a zstd frame compressed with OLD as its\n"
    "prefix, as made by `zstd --patch-from=OLD NEW -o PATCH`.\n"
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

// The old file, mapped read-only. An empty file has nothing to map (mmap refuses zero bytes).
class OldFile {
public:
    static OldFile open(const std::string& path) {
        const auto fail = [&path](const std::string& reason) {
            return Failure{"cannot open the old file " + path + ": " + reason};
        };
        const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            throw fail(system_text(errno));
        }
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) {
            throw fail(system_text(errno));
        }
        if (!S_ISREG(info.st_mode)) {
            throw fail("not a regular file");
        }
        OldFile old;
        old.size_ = static_cast<std::size_t>(info.st_size);
        old.mode_ = info.st_mode & 0777;
        if (old.size_ > 0) {
            void* data = ::mmap(nullptr, old.size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
            if (data == MAP_FAILED) {
                throw fail(system_text(errno));
            }
            old.data_ = data;
        }
        return old;
    }

    OldFile(OldFile&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          mode_(other.mode_) {}
    OldFile& operator=(OldFile&&) = delete;
    ~OldFile() {
        if (data_ != nullptr) {
            ::munmap(data_, size_);
        }
    }

    const void* data() const { return data_; }
    std::size_t size() const { return size_; }
    mode_t mode() const { return mode_; }

private:
    OldFile() = default;

    void* data_ = nullptr;
    std::size_t size_ = 0;
    mode_t mode_ = 0644;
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

struct DCtxFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

std::string decode_failure(std::size_t result, std::uint64_t frames_done, const std::string& old,
                           const std::string& patch) {
    switch (ZSTD_getErrorCode(result)) {
    case ZSTD_error_prefix_unknown:
        if (frames_done == 0) {
            return "not a patch: " + patch + " does not start with a zstd frame";
        }
        return "damaged patch " + patch + ": unknown data after its last frame";
    case ZSTD_error_checksum_wrong:
        return "checksum mismatch: the patch " + patch +
               " was made from different old content than " + old + ", or it is damaged";
    case ZSTD_error_dictionary_wrong:
        return "not a patch from an old file: " + patch + " needs a zstd dictionary";
    case ZSTD_error_frameParameter_windowTooLarge:
        return "the patch " + patch + " needs a larger window than this applier supports";
    case ZSTD_error_memory_allocation:
        return "out of memory";
    default:
        return "damaged patch " + patch + ", or made from different old content than " + old +
               ": " + ZSTD_getErrorName(result);
    }
}

void check(std::size_t result, const char* what) {
    if (ZSTD_isError(result)) {
        throw Failure{std::string("cannot set up the decoder (") + what +
                      "): " + ZSTD_getErrorName(result)};
    }
}

void apply(const std::string& old_path, const std::string& patch_path, const std::string& new_path,
           bool overwrite) {
    if (!overwrite) {
        NewFile::refuse_existing(new_path);
    }
    const OldFile old = OldFile::open(old_path);
    const Fd patch(::open(patch_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (patch.get() < 0) {
        throw Failure{"cannot open the patch " + patch_path + ": " + system_text(errno)};
    }
    ::posix_fadvise(patch.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    const std::unique_ptr<ZSTD_DCtx, DCtxFree> decoder(ZSTD_createDCtx());
    if (!decoder) {
        throw Failure{"out of memory"};
    }
    // Patches reach back into the old file, so their window is at least its size: accept every
    // window the format allows (2 GiB on 64-bit systems); the decoder allocates only what the frame
    // declares.
    const ZSTD_bounds window = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
    check(ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, window.upperBound),
          "window limit");

    NewFile out = NewFile::create(new_path, old.mode());
    std::vector<char> in_buffer(ZSTD_DStreamInSize());
    std::vector<char> out_buffer(ZSTD_DStreamOutSize());
    ZSTD_inBuffer input{in_buffer.data(), 0, 0};
    bool patch_ended = false;
    bool in_frame = false;
    std::uint64_t frames_done = 0;
    for (;;) {
        if (input.pos == input.size && !patch_ended) {
            ssize_t got = 0;
            do {
                got = ::read(patch.get(), in_buffer.data(), in_buffer.size());
            } while (got < 0 && errno == EINTR);
            if (got < 0) {
                throw Failure{"cannot read the patch " + patch_path + ": " + system_text(errno)};
            }
            patch_ended = got == 0;
            input = {in_buffer.data(), static_cast<std::size_t>(got), 0};
        }
        if (!in_frame) {
            if (input.pos == input.size) {
                break;
            }
            // The decoder forgets a referenced prefix at the end of each frame; like
            // `zstd -d --patch-from`, every frame of the patch refers to the old file.
            if (old.size() > 0) {
                check(ZSTD_DCtx_refPrefix(decoder.get(), old.data(), old.size()), "old file");
            }
            in_frame = true;
        }
        ZSTD_outBuffer produced{out_buffer.data(), out_buffer.size(), 0};
        const std::size_t result = ZSTD_decompressStream(decoder.get(), &produced, &input);
        if (ZSTD_isError(result)) {
            throw Failure{decode_failure(result, frames_done, old_path, patch_path)};
        }
        out.write(out_buffer.data(), produced.pos);
        if (result == 0) {
            in_frame = false;
            ++frames_done;
        } else if (patch_ended && input.pos == input.size && produced.pos < produced.size) {
            // Everything decoded so far is flushed and the decoder wants input that will not come.
            throw Failure{"damaged patch " + patch_path + ": it ends in the middle of a frame"};
        }
    }
    if (frames_done == 0) {
        throw Failure{"not a patch: " + patch_path + " is empty"};
    }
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
