// brimvale-diff: makes a patch of the Brimvale format, `brimvale-diff [-j N] [-l LEVEL]
// [--no-transform] OLD NEW PATCH`, for studios that make patches outside brimvale-dist and for the
// benchmarks. hpatchz applies the result. --no-transform matches executables as they are, without
// the code transform, which also keeps the patch readable by appliers older than the transform.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/platform/console.hpp"
#include "core/platform/mapping.hpp"
#include "core/platform/pending_file.hpp"
#include "core/platform/text.hpp"
#include "diff.hpp"

namespace {

namespace platform = brimvale::platform;

// Opens the file at a UTF-8 path and maps it whole; a failure at either step throws a
// runtime_error that names the path and carries the platform's message, which main prints.
platform::MappedFile map_file(const std::string& path) {
    const auto fail = [&](const platform::Error& error) {
        return std::runtime_error("cannot read " + path + ": " + error.message());
    };
    const auto file = platform::File::open_regular(platform::path_from_utf8(path));
    if (!file) {
        throw fail(file.error());
    }
    auto mapped = platform::MappedFile::map(*file);
    if (!mapped) {
        throw fail(mapped.error());
    }
    return std::move(*mapped);
}

} // namespace

int main(int argc, char** argv) {
    brimvale::patch::DiffOptions options;
    const std::vector<std::string> args = platform::program_arguments(argc, argv);
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An option that takes a value uses the next argument; if the option is the last argument,
        // the bounds test fails and the option text itself falls through to be collected as a
        // path.
        if ((arg == "-j" || arg == "-l" || arg == "--block-hash-threshold") &&
            i + 1 < args.size()) {
            // Parsed in base 10, so text that is not a number yields 0; the casts below narrow the
            // value for -j and -l.
            const unsigned long long value = std::strtoull(args[++i].c_str(), nullptr, 10);
            if (arg == "-j") {
                options.workers = static_cast<unsigned>(value);
            } else if (arg == "-l") {
                options.level = static_cast<int>(value);
            } else {
                options.block_hash_threshold = value;
            }
        } else if (arg == "--no-transform") {
            options.code_transform = false;
        } else {
            paths.push_back(arg);
        }
    }
    // Every argument that is not a recognised option counts as a path, so an unknown flag also
    // changes this count.
    if (paths.size() != 3) {
        std::fputs("usage: brimvale-diff [-j WORKERS] [-l LEVEL] [--block-hash-threshold BYTES] "
                   "[--no-transform] OLD NEW PATCH\n",
                   stderr);
        // Exit status 2 marks a usage error, 1 a failure while making or writing the patch, and 0
        // success.
        return 2;
    }
    try {
        const platform::MappedFile old_file = map_file(paths[0]);
        const platform::MappedFile new_file = map_file(paths[1]);
        const auto cannot_write = [&] { return std::runtime_error("cannot write " + paths[2]); };
        auto out = platform::PendingFile::create(platform::path_from_utf8(paths[2]), "tmp");
        if (!out || !out->make_readable_by_all()) {
            throw cannot_write();
        }
        // The sink writes a piece only while every earlier write has succeeded; once one fails,
        // later pieces are dropped, and the failure is reported only after make_patch has
        // returned.
        platform::Result<void> written;
        brimvale::patch::make_patch(old_file.bytes(), new_file.bytes(), options,
                                    [&](std::string_view piece) {
                                        if (written) {
                                            written = out->write(piece.data(), piece.size());
                                        }
                                    });
        // Both a failed write and a failed commit end in the same "cannot write" error naming
        // PATCH.
        if (!written || !out->commit(false, platform::PendingFile::Existing::replace)) {
            throw cannot_write();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "brimvale-diff: %s\n", e.what());
        return 1;
    }
    return 0;
}
