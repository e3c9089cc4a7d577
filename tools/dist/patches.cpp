#include "patches.hpp"

#include <memory>
#include <vector>

#include <zstd.h>
#include <zstd_errors.h>

#include "failure.hpp"
#include "storage.hpp"
#include "text.hpp"

namespace brimvale::dist {

namespace {

constexpr int patch_level = 19;

struct CCtxFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

struct DCtxFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// The smallest window that holds the old content and the new one together, so every byte of the
// new file can refer back to every byte of the old one.
int window_log_for(std::uint64_t bytes) {
    const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
    int log = bounds.lowerBound;
    while (log < bounds.upperBound && (std::uint64_t{1} << log) < bytes) {
        ++log;
    }
    return log;
}

void check(std::size_t result, const char* what) {
    if (ZSTD_isError(result)) {
        throw Failure(std::string("zstd refused ") + what + ": " + ZSTD_getErrorName(result));
    }
}

std::string decode_failure(std::size_t result) {
    switch (ZSTD_getErrorCode(result)) {
    case ZSTD_error_checksum_wrong:
        return "checksum mismatch: the patch was made from other old content, or it is damaged";
    case ZSTD_error_prefix_unknown:
        return "not a zstd frame";
    case ZSTD_error_dictionary_wrong:
        return "the patch needs a zstd dictionary, not old content";
    default:
        return std::string("damaged patch, or made from other old content: ") +
               ZSTD_getErrorName(result);
    }
}

} // namespace

std::optional<PatchFile> make_patch(std::string_view old_bytes, std::string_view new_bytes,
                                    const std::string& new_sha256,
                                    const std::filesystem::path& target, int workers,
                                    const std::function<void(std::uint64_t)>& progress) {
    const std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
    if (!context) {
        throw Failure("out of memory");
    }
    ZSTD_CCtx* const cctx = context.get();
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, patch_level), "the level");
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1), "long matching");
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog,
                                 window_log_for(old_bytes.size() + new_bytes.size())),
          "the window size");
    // The applier relies on the checksum to notice that it was given the wrong old file.
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1), "the checksum flag");
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1), "the content size flag");
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, workers), "worker threads");
    check(ZSTD_CCtx_setPledgedSrcSize(cctx, new_bytes.size()), "the content size");
    if (!old_bytes.empty()) {
        check(ZSTD_CCtx_refPrefix(cctx, old_bytes.data(), old_bytes.size()), "the old content");
    }

    PendingFile out = PendingFile::create(target);
    Sha256 digest;
    std::uint64_t written = 0;
    std::vector<char> buffer(ZSTD_CStreamOutSize());
    ZSTD_inBuffer input{new_bytes.data(), new_bytes.size(), 0};
    std::size_t reported = 0;
    for (;;) {
        ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
        const std::size_t remaining = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_end);
        check(remaining, "the new content");
        written += output.pos;
        progress(input.pos - reported);
        reported = input.pos;
        // The output only grows: once it is too large to keep, the rest need not be made.
        if (!worth_keeping(written, new_bytes.size())) {
            progress(new_bytes.size() - reported);
            return std::nullopt;
        }
        const std::string_view piece(buffer.data(), output.pos);
        out.write(piece);
        digest.update(piece);
        if (remaining == 0) {
            break;
        }
    }

    // Prove the patch before anyone can download it: decode what was written, as the launcher's
    // applier will, and compare the result with the digest of the new file.
    const MappedFile written_patch = MappedFile::open(out.temporary());
    const PatchFile produced = patch_output(old_bytes, written_patch.bytes());
    if (produced.size != new_bytes.size() || produced.sha256 != new_sha256) {
        throw Failure("the patch made for " + display_text(target) +
                      " does not reproduce the new file");
    }
    out.commit();
    return PatchFile{written, digest.finish()};
}

void apply_patch(std::string_view old_bytes, std::string_view patch,
                 const std::function<void(std::string_view)>& sink) {
    const std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
    if (!context) {
        throw Failure("out of memory");
    }
    ZSTD_DCtx* const dctx = context.get();
    // A patch's window spans the old file, so accept every window the format allows; the decoder
    // allocates only what the frame declares.
    check(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax,
                                 ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound),
          "the window limit");
    std::vector<char> buffer(ZSTD_DStreamOutSize());
    ZSTD_inBuffer input{patch.data(), patch.size(), 0};
    std::uint64_t frames = 0;
    while (input.pos < input.size) {
        // The decoder forgets a referenced prefix at the end of every frame.
        if (!old_bytes.empty()) {
            check(ZSTD_DCtx_refPrefix(dctx, old_bytes.data(), old_bytes.size()), "the old content");
        }
        for (;;) {
            ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
            const std::size_t result = ZSTD_decompressStream(dctx, &output, &input);
            if (ZSTD_isError(result)) {
                throw Failure(decode_failure(result));
            }
            sink(std::string_view(buffer.data(), output.pos));
            if (result == 0) {
                break;
            }
            if (input.pos == input.size && output.pos < output.size) {
                throw Failure("damaged patch: it ends in the middle of a frame");
            }
        }
        ++frames;
    }
    if (frames == 0) {
        throw Failure("damaged patch: it is empty");
    }
}

PatchFile patch_output(std::string_view old_bytes, std::string_view patch) {
    Sha256 digest;
    std::uint64_t size = 0;
    apply_patch(old_bytes, patch, [&](std::string_view piece) {
        digest.update(piece);
        size += piece.size();
    });
    return {size, digest.finish()};
}

} // namespace brimvale::dist
