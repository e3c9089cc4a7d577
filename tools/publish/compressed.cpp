#include "compressed.hpp"

#include <memory>
#include <vector>

#include <zstd.h>
#include <zstd_errors.h>

#include "core/model/digest.hpp"
#include "core/model/error.hpp"
#include "core/model/text.hpp"
#include "core/platform/files.hpp"
#include "core/transfer/decompress.hpp"
#include "failure.hpp"
#include "storage.hpp"

namespace brimvale::dist {

namespace {

constexpr std::size_t read_size = 1 << 20;

struct ContextFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

void set(ZSTD_CCtx* context, ZSTD_cParameter parameter, int value, const std::string& what) {
    const std::size_t done = ZSTD_CCtx_setParameter(context, parameter, value);
    if (ZSTD_isError(done)) {
        throw Failure("cannot compress " + what + ": " + ZSTD_getErrorName(done));
    }
}

// Where the compressed bytes go: counted and hashed, and written when a file is being made.
class Output {
public:
    explicit Output(const std::optional<std::filesystem::path>& target) {
        if (target) {
            file_.emplace(PendingFile::create(*target));
        }
    }

    void write(const char* data, std::size_t size) {
        if (size == 0) {
            return;
        }
        digest_.update(data, size);
        size_ += size;
        if (file_ && worth_writing_) {
            file_->write(std::string_view(data, size));
        }
    }

    // Once the copy cannot be worth keeping any more, nothing more is written.
    void stop_writing() { worth_writing_ = false; }

    std::uint64_t size() const { return size_; }
    std::string finish_hex() { return digest_.finish_hex(); }
    std::optional<PendingFile>& file() { return file_; }

private:
    Sha256 digest_;
    std::uint64_t size_ = 0;
    std::optional<PendingFile> file_;
    bool worth_writing_ = true;
};

} // namespace

std::string compressed_name(std::string_view sha256) {
    return std::string(sha256) + ".zst";
}

std::optional<CompressedCopy> compress_file(const std::filesystem::path& source,
                                            const ManifestFile& file,
                                            const std::optional<std::filesystem::path>& target,
                                            int level, int workers,
                                            const std::function<void(std::uint64_t)>& progress) {
    const std::string what = display_text(source);
    auto in = platform::File::open_regular(source);
    if (!in) {
        throw Failure("cannot read " + what + ": " + system_text(in.error()));
    }
    const std::unique_ptr<ZSTD_CCtx, ContextFree> context(ZSTD_createCCtx());
    if (!context) {
        throw Failure("cannot compress " + what + ": out of memory");
    }
    set(context.get(), ZSTD_c_compressionLevel, level, what);
    // Launchers refuse a window above 32 MiB; a smaller file gets a smaller one from its size.
    set(context.get(), ZSTD_c_windowLog, max_compressed_window_log, what);
    if (file.size > long_distance_threshold) {
        set(context.get(), ZSTD_c_enableLongDistanceMatching, 1, what);
    }
    // The launcher checks the file's own digest; the frame's checksum would only repeat that.
    set(context.get(), ZSTD_c_checksumFlag, 0, what);
    if (workers > 1) {
        // A zstd built without threads refuses workers: the copy is then made on this thread,
        // and is the same either way.
        static_cast<void>(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_nbWorkers, workers));
    }
    // The frame records the content's size, which launchers can check before they decompress.
    const std::size_t pledged = ZSTD_CCtx_setPledgedSrcSize(context.get(), file.size);
    if (ZSTD_isError(pledged)) {
        throw Failure("cannot compress " + what + ": " + ZSTD_getErrorName(pledged));
    }

    Output output(target);
    Sha256 content_digest;
    std::uint64_t read_total = 0;
    std::vector<char> input(read_size);
    std::vector<char> buffer(ZSTD_CStreamOutSize());
    for (bool last = false; !last;) {
        const auto got = in->read(input.data(), input.size());
        if (!got) {
            throw Failure("cannot read " + what + ": " + system_text(got.error()));
        }
        content_digest.update(input.data(), *got);
        read_total += *got;
        // A file that grows under the publisher is caught by its digest below; here it only
        // must not pass the size pledged to zstd.
        last = *got == 0 || read_total >= file.size;
        const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer in_buffer{input.data(), *got, 0};
        for (;;) {
            ZSTD_outBuffer out_buffer{buffer.data(), buffer.size(), 0};
            const std::size_t left =
                ZSTD_compressStream2(context.get(), &out_buffer, &in_buffer, mode);
            if (ZSTD_getErrorCode(left) == ZSTD_error_srcSize_wrong) {
                throw Failure(what + " changed while it was being published");
            }
            if (ZSTD_isError(left)) {
                throw Failure("cannot compress " + what + ": " + ZSTD_getErrorName(left));
            }
            output.write(buffer.data(), out_buffer.pos);
            if (last ? left == 0 : in_buffer.pos == in_buffer.size) {
                break;
            }
        }
        if (!worth_compressing(output.size(), file.size)) {
            output.stop_writing();
        }
        progress(*got);
    }
    if (read_total != file.size || content_digest.finish_hex() != file.sha256) {
        throw Failure(what + " changed while it was being published");
    }
    if (!worth_compressing(output.size(), file.size)) {
        return std::nullopt;
    }
    CompressedCopy copy{output.size(), output.finish_hex()};
    if (auto& pending = output.file()) {
        // What players will decompress is checked with the launcher's own code before it is
        // published: a copy it would refuse never reaches the tree.
        try {
            check_compressed_file(pending->temporary(), file);
        } catch (const LauncherError& e) {
            throw Failure("the compressed copy of " + what +
                          " does not decompress to it: " + e.display());
        }
        pending->commit();
    }
    return copy;
}

} // namespace brimvale::dist
