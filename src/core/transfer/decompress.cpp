#include "core/transfer/decompress.hpp"

#include <memory>
#include <string>
#include <vector>

#include <zstd.h>
#include <zstd_errors.h>

#include "core/model/digest.hpp"
#include "core/model/error.hpp"

namespace brimvale {

namespace {

// Large reads and writes keep the system calls per megabyte few; both buffers are allocated once
// per file, so memory stays the same whatever the file's size.
constexpr std::size_t input_buffer_size = 256 * 1024;
constexpr std::size_t output_buffer_size = 1024 * 1024;

struct ContextFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

[[noreturn]] void damaged(const ManifestFile& file, const std::string& reason) {
    throw LauncherError::message("the compressed form of " + file.path + " is damaged: " + reason);
}

std::string zstd_reason(std::size_t code) {
    switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_frameParameter_windowTooLarge:
        return "a frame needs a window of more than 32 MiB";
    case ZSTD_error_prefix_unknown:
        return "it is not zstd data, or holds bytes after its last frame";
    default:
        return ZSTD_getErrorName(code);
    }
}

template <class Sink>
void decompress(const std::filesystem::path& source, const ManifestFile& file, Sink&& sink) {
    auto in = platform::File::open_regular(source);
    if (!in) {
        throw LauncherError::io(source, in.error().code);
    }
    const std::unique_ptr<ZSTD_DCtx, ContextFree> context(ZSTD_createDCtx());
    if (!context || ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax,
                                                        max_compressed_window_log))) {
        throw LauncherError::message("cannot start decompressing " + file.path);
    }
    std::vector<char> input(input_buffer_size);
    std::vector<char> output(output_buffer_size);
    Sha256 digest;
    std::uint64_t produced = 0;
    // What the last call said: 0 once a frame is complete and flushed, else more is to come.
    std::size_t pending = 0;
    bool any_input = false;

    const auto step = [&](ZSTD_inBuffer& in_buffer) {
        ZSTD_outBuffer out_buffer{output.data(), output.size(), 0};
        pending = ZSTD_decompressStream(context.get(), &out_buffer, &in_buffer);
        if (ZSTD_isError(pending)) {
            damaged(file, zstd_reason(pending));
        }
        // The bound holds before a byte past it is written anywhere.
        if (out_buffer.pos > file.size - produced) {
            damaged(file, "it makes more than the file's " + std::to_string(file.size) + " bytes");
        }
        produced += out_buffer.pos;
        if (out_buffer.pos > 0) {
            digest.update(output.data(), out_buffer.pos);
            sink(output.data(), out_buffer.pos);
        }
        return out_buffer.pos == out_buffer.size;
    };

    for (;;) {
        const auto got = in->read(input.data(), input.size());
        if (!got) {
            throw LauncherError::io(source, got.error().code);
        }
        if (*got == 0) {
            break;
        }
        any_input = true;
        ZSTD_inBuffer in_buffer{input.data(), *got, 0};
        while (in_buffer.pos < in_buffer.size) {
            step(in_buffer);
        }
    }
    // The input is used up, but a frame may still hold output that did not fit the buffer.
    ZSTD_inBuffer empty{nullptr, 0, 0};
    while (pending != 0 && step(empty)) {
    }
    if (!any_input) {
        damaged(file, "it is empty");
    }
    if (pending != 0) {
        damaged(file, "it ends in the middle of a frame");
    }
    const std::string actual = digest.finish_hex();
    if (actual != file.sha256) {
        throw LauncherError::hash_mismatch(file.path, file.sha256, actual);
    }
    if (produced != file.size) {
        // The digest matched, so the manifest's size is what is wrong; the file is refused all
        // the same, as it would be recorded with a size the manifest does not list.
        damaged(file, "it makes " + std::to_string(produced) + " bytes, not " +
                          std::to_string(file.size));
    }
}

} // namespace

void decompress_file(const std::filesystem::path& source, const ManifestFile& file,
                     platform::File& out, const std::filesystem::path& out_shown_as) {
    decompress(source, file, [&](const char* data, std::size_t size) {
        if (const auto written = out.write_all(data, size); !written) {
            throw LauncherError::io(out_shown_as, written.error().code);
        }
    });
}

void check_compressed_file(const std::filesystem::path& source, const ManifestFile& file) {
    decompress(source, file, [](const char*, std::size_t) {});
}

} // namespace brimvale
