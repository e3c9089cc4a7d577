// hpatchz: applies a patch to the old file and writes the new one. Two formats are understood,
// told apart by the patch's first bytes: the Brimvale patch format (made by brimvale-dist and
// brimvale-diff; the old file is read where its records point and checked by its SHA-256, the new
// file checked by its SHA-256 as it is written), and a zstd "patch-from" patch, a zstd frame
// compressed with the old file as its prefix (what `zstd --patch-from=OLD NEW -o PATCH` writes;
// the old file is then mapped whole, as the decoder's prefix).
//
// Memory is bounded by the zstd windows, not by the file sizes, and the time by the sizes of the
// files, whatever the patch holds. `--max-size=N` caps the new file's size: the launcher passes the
// size it expects, which binds zstd patches too (a Brimvale patch's header declares its size).
// The new file is written to a temporary beside it and renamed into place only once the whole
// patch has been applied and checked, so a failed run leaves no new file behind.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "apply.hpp"
#include "core/platform/console.hpp"
#include "core/platform/files.hpp"
#include "core/platform/pending_file.hpp"
#include "core/platform/text.hpp"

namespace {

namespace platform = brimvale::platform;

constexpr std::string_view usage_line = "usage: hpatchz [-f] [--max-size=N] OLD PATCH NEW";

constexpr std::string_view help_text =
    "\n"
    "Applies PATCH to OLD and writes NEW. PATCH is a Brimvale patch (as made by brimvale-dist\n"
    "or brimvale-diff) or a zstd frame compressed with OLD as its prefix (as made by\n"
    "`zstd --patch-from=OLD NEW -o PATCH`).\n"
    "\n"
    "  -f              overwrite NEW when it exists\n"
    "  --max-size=N    refuse to make NEW larger than N bytes\n"
    "  -h, --help      print this help\n"
    "\n"
    "The last three arguments are always OLD, PATCH and NEW, so a path may begin with '-'.\n"
    "Exit status 0 on success; otherwise one line on standard error says what went wrong\n"
    "and NEW is left untouched.\n";

// What ends a run: its text becomes the one line on standard error.
struct Failure {
    std::string text;
};

// An input file: open, a regular file, its size known.
struct InputFile {
    platform::File file;
    std::uint64_t size = 0;

    static InputFile open(const std::string& path, const std::string& what) {
        const auto fail = [&](const platform::Error& error) {
            return Failure{"cannot open " + what + " " + path + ": " + error.message()};
        };
        auto file = platform::File::open_regular(platform::path_from_utf8(path));
        if (!file) {
            throw fail(file.error());
        }
        const auto size = file->size();
        if (!size) {
            throw fail(size.error());
        }
        return InputFile{std::move(*file), *size};
    }
};

// The new file: a temporary beside it until commit() renames it into place. A temporary that is
// never committed is removed.
class NewFile {
public:
    NewFile(const std::string& path, const platform::File& model) : path_(path) {
        auto pending = platform::PendingFile::create(platform::path_from_utf8(path), "hpatchz");
        if (!pending) {
            throw failure(pending.error());
        }
        pending_ = std::move(*pending);
        // The new version of a file keeps the old one's permission bits, so an executable stays
        // executable; set-id bits are not carried over.
        if (const auto copied = pending_.copy_permissions_from(model); !copied) {
            throw failure(copied.error());
        }
    }

    void write(const char* data, std::size_t size) {
        if (const auto written = pending_.write(data, size); !written) {
            throw failure(written.error());
        }
    }

    void commit(bool overwrite) {
        // The launcher checks what it gets and keeps its own copy safe, so the output is not
        // forced to disk here.
        const auto committed =
            pending_.commit(false, overwrite ? platform::PendingFile::Existing::replace
                                             : platform::PendingFile::Existing::refuse);
        if (committed) {
            return;
        }
        if (committed.error().reason == platform::Reason::exists && !overwrite) {
            throw exists(path_);
        }
        throw failure(committed.error());
    }

    static Failure exists(const std::string& path) {
        return Failure{"the output " + path + " already exists; use -f to overwrite it"};
    }

    static void refuse_existing(const std::string& path) {
        std::error_code ignored;
        if (std::filesystem::exists(
                std::filesystem::symlink_status(platform::path_from_utf8(path), ignored))) {
            throw exists(path);
        }
    }

private:
    Failure failure(const platform::Error& error) const {
        return Failure{"cannot write the output " + path_ + ": " + error.message()};
    }

    std::string path_;
    platform::PendingFile pending_;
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
    case Problem::too_large:
        return "the patch " + patch + " makes a larger file than expected: " + error.what();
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
           bool overwrite, std::uint64_t max_size) {
    using brimvale::patch::FileInput;
    using brimvale::patch::Problem;
    if (!overwrite) {
        NewFile::refuse_existing(new_path);
    }
    InputFile old_file = InputFile::open(old_path, "the old file");
    InputFile patch_file = InputFile::open(patch_path, "the patch");
    patch_file.file.advise(platform::Access::sequential);
    FileInput old(old_file.file, old_file.size, Problem::read_old);
    FileInput patch(patch_file.file, patch_file.size, Problem::read_patch);

    NewFile out(new_path, old_file.file);
    // Output is gathered into blocks of a quarter megabyte, so that small pieces cost no system
    // call each.
    std::vector<char> block;
    block.reserve(std::size_t{1} << 18);
    try {
        brimvale::patch::apply(
            old, patch,
            [&](std::string_view piece) {
                if (block.size() + piece.size() > block.capacity()) {
                    out.write(block.data(), block.size());
                    block.clear();
                    if (piece.size() >= block.capacity()) {
                        out.write(piece.data(), piece.size());
                        return;
                    }
                }
                block.insert(block.end(), piece.begin(), piece.end());
            },
            max_size);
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
    const std::vector<std::string> args = platform::program_arguments(argc, argv);
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
        std::printf("%.*s\n%.*s", static_cast<int>(usage_line.size()), usage_line.data(),
                    static_cast<int>(help_text.size()), help_text.data());
        return 0;
    }
    if (args.size() < 3) {
        return usage_error("expected OLD PATCH NEW");
    }
    bool overwrite = false;
    std::uint64_t max_size = brimvale::patch::no_size_limit;
    constexpr std::string_view max_size_option = "--max-size=";
    for (std::size_t i = 0; i + 3 < args.size(); ++i) {
        if (args[i] == "-f") {
            overwrite = true;
        } else if (args[i].rfind(max_size_option, 0) == 0) {
            const std::string_view value = std::string_view(args[i]).substr(max_size_option.size());
            const auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), max_size);
            if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
                return usage_error("--max-size wants a number of bytes, not " + std::string(value));
            }
        } else if (args[i] != "--") {
            return usage_error("unknown option " + args[i]);
        }
    }
    const std::size_t first_path = args.size() - 3;
    try {
        apply(args[first_path], args[first_path + 1], args[first_path + 2], overwrite, max_size);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "hpatchz: %s\n", failure.text.c_str());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fputs("hpatchz: out of memory\n", stderr);
        return 1;
    }
    return 0;
}
