#pragma once

#include <string>
#include <string_view>

#include <zstd.h>

namespace brimvale::test {

/// One zstd frame of `content`. With `window_log`, the frame is written without its size, so its
/// header asks for that window whatever the content's size.
inline std::string zstd_frame(std::string_view content, int window_log = 0) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    std::string out(ZSTD_compressBound(content.size()) + 64, '\0');
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    ZSTD_inBuffer input{content.data(), content.size(), 0};
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
    if (window_log != 0) {
        ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
        // Continue first, so the end does not learn the whole size and shrink the window.
        ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue);
    }
    ZSTD_inBuffer rest{content.data(), content.size(), input.pos};
    std::size_t left = 0;
    do {
        left = ZSTD_compressStream2(context, &output, &rest, ZSTD_e_end);
    } while (left != 0 && !ZSTD_isError(left));
    ZSTD_freeCCtx(context);
    out.resize(output.pos);
    return out;
}

} // namespace brimvale::test
