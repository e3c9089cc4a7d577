#include "apply.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <vector>

#include <zstd.h>
#include <zstd_errors.h>

#include "core/model/digest.hpp"
#include "format.hpp"

namespace brimvale::patch {

namespace {

[[noreturn]] void damaged(const std::string& detail) {
    throw PatchError(Problem::damaged, detail);
}

struct DCtxFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

std::unique_ptr<ZSTD_DCtx, DCtxFree> make_decoder(int window_log_max) {
    std::unique_ptr<ZSTD_DCtx, DCtxFree> decoder(ZSTD_createDCtx());
    if (!decoder ||
        ZSTD_isError(ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, window_log_max))) {
        throw PatchError(Problem::out_of_memory, "out of memory");
    }
    return decoder;
}

// The old content read through a cache of small aligned blocks: records mostly move forward
// through OLD, often a little back and forth, so recently read blocks serve many of them, and a
// record that jumps far reads only the few blocks it uses.
class OldWindow {
public:
    static constexpr std::size_t max_view = std::size_t{1} << 16;

    explicit OldWindow(Input& old)
        : old_(old), cache_(slots * block), tags_(slots, no_block), scratch_(max_view) {}

    // `length` is at most max_view, and the range lies inside the old content.
    const char* view(std::uint64_t position, std::size_t length) {
        const std::uint64_t first = position / block;
        if (length == 0 || first == (position + length - 1) / block) {
            return cached(first) + position % block;
        }
        for (std::size_t done = 0; done < length;) {
            const std::uint64_t at = position + done;
            const std::size_t take =
                std::min(length - done, static_cast<std::size_t>(block - at % block));
            std::memcpy(scratch_.data() + done, cached(at / block) + at % block, take);
            done += take;
        }
        return scratch_.data();
    }

private:
    static constexpr std::size_t block = 4096;
    static constexpr std::size_t slots = 256;
    static constexpr std::uint64_t no_block = ~std::uint64_t{0};

    const char* cached(std::uint64_t index) {
        const std::size_t slot = index % slots;
        char* data = cache_.data() + slot * block;
        if (tags_[slot] != index) {
            // Reading on from the last read, a run of blocks is read at once; after a jump,
            // only the block asked for.
            std::size_t count = 1;
            while (index == next_ && slot + count < slots && count < 16 &&
                   (index + count) * block < old_.size()) {
                ++count;
            }
            next_ = index + count;
            const std::uint64_t start = index * block;
            old_.read_at(start, data,
                         static_cast<std::size_t>(
                             std::min<std::uint64_t>(block * count, old_.size() - start)));
            for (std::size_t i = 0; i < count; ++i) {
                tags_[slot + i] = index + i;
            }
        }
        return data;
    }

    Input& old_;
    std::vector<char> cache_;
    std::vector<std::uint64_t> tags_;
    std::vector<char> scratch_;
    std::uint64_t next_ = 0;
};

// One zstd-compressed stream of a patch (one or more frames), decoded on demand.
class Stream {
public:
    Stream(Input& patch, std::uint64_t offset, std::uint64_t size, const char* name)
        : patch_(patch), offset_(offset), remaining_(size), name_(name),
          decoder_(make_decoder(max_window_log)), in_(ZSTD_DStreamInSize()),
          out_(ZSTD_DStreamOutSize()) {
        if (size == 0) {
            damaged(std::string("its ") + name_ + " stream is missing");
        }
    }

    void read(char* out, std::size_t length) {
        while (length > 0) {
            if (out_pos_ == out_size_ && !refill()) {
                damaged(std::string("its ") + name_ + " stream ends early");
            }
            const std::size_t take = std::min(length, out_size_ - out_pos_);
            std::memcpy(out, out_.data() + out_pos_, take);
            out_pos_ += take;
            out += take;
            length -= take;
        }
    }

    unsigned char byte() {
        char c = 0;
        read(&c, 1);
        return static_cast<unsigned char>(c);
    }

    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const unsigned char b = byte();
            if (shift == 63 && b > 1) {
                break;
            }
            value |= std::uint64_t{b & 0x7Fu} << shift;
            if ((b & 0x80) == 0) {
                return value;
            }
        }
        damaged(std::string("its ") + name_ + " stream holds an oversized number");
    }

    // The stream must end exactly where the records stop using it.
    void finish() {
        if (out_pos_ < out_size_ || refill()) {
            damaged(std::string("its ") + name_ + " stream holds more than its records use");
        }
    }

private:
    // Decodes more output; false at the end of the stream.
    bool refill() {
        out_pos_ = out_size_ = 0;
        for (;;) {
            if (frame_done_) {
                // A stream may consist of several frames, one after another.
                if (in_pos_ == in_size_ && remaining_ == 0) {
                    return false;
                }
                frame_done_ = false;
            }
            if (in_pos_ == in_size_ && remaining_ > 0) {
                in_size_ =
                    static_cast<std::size_t>(std::min<std::uint64_t>(in_.size(), remaining_));
                patch_.read_at(offset_, in_.data(), in_size_);
                offset_ += in_size_;
                remaining_ -= in_size_;
                in_pos_ = 0;
            }
            ZSTD_inBuffer input{in_.data(), in_size_, in_pos_};
            ZSTD_outBuffer output{out_.data(), out_.size(), 0};
            const std::size_t result = ZSTD_decompressStream(decoder_.get(), &output, &input);
            in_pos_ = input.pos;
            if (ZSTD_isError(result)) {
                fail(result);
            }
            out_size_ = output.pos;
            frame_done_ = result == 0;
            if (out_size_ > 0) {
                return true;
            }
            if (!frame_done_ && in_pos_ == in_size_ && remaining_ == 0) {
                damaged(std::string("its ") + name_ + " stream ends in the middle of a frame");
            }
        }
    }

    [[noreturn]] void fail(std::size_t result) const {
        switch (ZSTD_getErrorCode(result)) {
        case ZSTD_error_frameParameter_windowTooLarge:
            throw PatchError(Problem::window_too_large,
                             std::string("its ") + name_ + " stream needs a larger window");
        case ZSTD_error_memory_allocation:
            throw PatchError(Problem::out_of_memory, "out of memory");
        default:
            damaged(std::string("its ") + name_ + " stream: " + ZSTD_getErrorName(result));
        }
    }

    Input& patch_;
    std::uint64_t offset_;
    std::uint64_t remaining_;
    const char* name_;
    std::unique_ptr<ZSTD_DCtx, DCtxFree> decoder_;
    std::vector<char> in_;
    std::size_t in_pos_ = 0;
    std::size_t in_size_ = 0;
    std::vector<char> out_;
    std::size_t out_pos_ = 0;
    std::size_t out_size_ = 0;
    bool frame_done_ = false;
};

// The difference stream holds runs: the number of zero bytes, the number of nonzero bytes that
// follow them, and those bytes.
class Differences {
public:
    explicit Differences(Stream& stream) : stream_(stream) {}

    void read(char* out, std::size_t length) {
        while (length > 0) {
            if (zeros_ == 0 && literal_ == 0) {
                zeros_ = stream_.varint();
                literal_ = stream_.varint();
                if (zeros_ == 0 && literal_ == 0) {
                    damaged("its difference stream holds an empty run");
                }
            }
            std::size_t take = 0;
            if (zeros_ > 0) {
                take = static_cast<std::size_t>(std::min<std::uint64_t>(length, zeros_));
                std::memset(out, 0, take);
                zeros_ -= take;
            } else {
                take = static_cast<std::size_t>(std::min<std::uint64_t>(length, literal_));
                stream_.read(out, take);
                literal_ -= take;
            }
            out += take;
            length -= take;
        }
    }

    void finish() {
        if (zeros_ > 0 || literal_ > 0) {
            damaged("its difference stream holds more than its records use");
        }
        stream_.finish();
    }

private:
    Stream& stream_;
    std::uint64_t zeros_ = 0;
    std::uint64_t literal_ = 0;
};

void apply_brimvale(Input& old, Input& patch, const Sink& sink) {
    if (patch.size() < header_size) {
        damaged("it ends inside its header");
    }
    std::array<char, header_size> header_bytes{};
    patch.read_at(0, header_bytes.data(), header_bytes.size());
    if (std::string_view(header_bytes.data(), magic.size()) != magic) {
        throw PatchError(Problem::not_a_patch,
                         "is of format version " +
                             std::to_string(static_cast<unsigned char>(header_bytes[7])) +
                             ", unknown to this applier");
    }
    const Header header = read_header(header_bytes);
    if (header.flags != 0) {
        damaged("its header sets unknown flags");
    }
    std::uint64_t expected = header_size;
    for (const std::uint64_t size : header.stream_sizes) {
        if (size > patch.size() - expected) {
            damaged("it is shorter than its header says (truncated?)");
        }
        expected += size;
    }
    if (expected != patch.size()) {
        damaged("it is longer than its header says");
    }
    if (old.size() != header.old_size) {
        throw PatchError(Problem::wrong_old, "the old content has another size");
    }
    {
        Sha256 old_digest;
        std::vector<char> buffer(std::size_t{1} << 20);
        for (std::uint64_t at = 0; at < old.size();) {
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), old.size() - at));
            old.read_at(at, buffer.data(), take);
            old_digest.update({buffer.data(), take});
            at += take;
        }
        if (old_digest.finish() != header.old_sha256) {
            throw PatchError(Problem::wrong_old, "the old content has another digest");
        }
    }

    std::uint64_t offset = header_size;
    Stream control(patch, offset, header.stream_sizes[0], "control");
    offset += header.stream_sizes[0];
    Stream difference_stream(patch, offset, header.stream_sizes[1], "difference");
    Differences difference(difference_stream);
    offset += header.stream_sizes[1];
    Stream literal(patch, offset, header.stream_sizes[2], "literal");

    OldWindow old_window(old);
    Sha256 new_digest;
    std::vector<char> piece(OldWindow::max_view);
    const auto emit = [&](std::size_t length) {
        const std::string_view bytes(piece.data(), length);
        new_digest.update(bytes);
        sink(bytes);
    };
    std::uint64_t produced = 0;
    std::uint64_t old_position = 0;
    for (bool first = true; produced < header.new_size; first = false) {
        const std::uint64_t add = control.varint();
        const std::uint64_t insert = control.varint();
        const std::uint64_t zigzag = control.varint();
        const auto seek = static_cast<std::int64_t>((zigzag >> 1) ^ (~(zigzag & 1) + 1));
        const std::uint64_t room = header.new_size - produced;
        // Only the first record may be empty (it places the old position): an endless run of
        // empty records would make a tiny patch spin.
        if ((add == 0 && insert == 0 && !first) || add > room || insert > room - add ||
            add > old.size() - old_position) {
            damaged("its control stream holds a record out of bounds");
        }
        for (std::uint64_t left = add; left > 0;) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
            difference.read(piece.data(), take);
            const char* from = old_window.view(old_position, take);
            for (std::size_t i = 0; i < take; ++i) {
                piece[i] = static_cast<char>(static_cast<unsigned char>(piece[i]) +
                                             static_cast<unsigned char>(from[i]));
            }
            emit(take);
            old_position += take;
            left -= take;
        }
        for (std::uint64_t left = insert; left > 0;) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
            literal.read(piece.data(), take);
            emit(take);
            left -= take;
        }
        produced += add + insert;
        // The old position may move anywhere inside the old content (its end included).
        if (seek < 0 ? static_cast<std::uint64_t>(-(seek + 1)) + 1 > old_position
                     : static_cast<std::uint64_t>(seek) > old.size() - old_position) {
            damaged("its control stream seeks outside the old content");
        }
        old_position += static_cast<std::uint64_t>(seek);
    }
    control.finish();
    difference.finish();
    literal.finish();
    if (new_digest.finish() != header.new_sha256) {
        damaged("its result does not match the digest it names");
    }
}

// The zstd format: a sequence of frames, each compressed with the whole old content as prefix.
void apply_zstd(Input& old, Input& patch, const Sink& sink) {
    const std::string_view old_bytes = old.size() > 0 ? old.whole() : std::string_view();
    // Such patches reach back into the old file, so their window is at least its size: accept
    // every window the format allows; the decoder allocates only what the frame declares.
    const auto decoder = make_decoder(ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound);
    std::vector<char> in_buffer(ZSTD_DStreamInSize());
    std::vector<char> out_buffer(ZSTD_DStreamOutSize());
    ZSTD_inBuffer input{in_buffer.data(), 0, 0};
    std::uint64_t offset = 0;
    bool in_frame = false;
    std::uint64_t frames_done = 0;
    for (;;) {
        if (input.pos == input.size && offset < patch.size()) {
            const auto got = static_cast<std::size_t>(
                std::min<std::uint64_t>(in_buffer.size(), patch.size() - offset));
            patch.read_at(offset, in_buffer.data(), got);
            offset += got;
            input = {in_buffer.data(), got, 0};
        }
        const bool patch_ended = offset == patch.size();
        if (!in_frame) {
            if (input.pos == input.size) {
                break;
            }
            // The decoder forgets a referenced prefix at the end of each frame; like
            // `zstd -d --patch-from`, every frame of the patch refers to the old content.
            if (!old_bytes.empty() && ZSTD_isError(ZSTD_DCtx_refPrefix(
                                          decoder.get(), old_bytes.data(), old_bytes.size()))) {
                throw PatchError(Problem::out_of_memory, "out of memory");
            }
            in_frame = true;
        }
        ZSTD_outBuffer produced{out_buffer.data(), out_buffer.size(), 0};
        const std::size_t result = ZSTD_decompressStream(decoder.get(), &produced, &input);
        if (ZSTD_isError(result)) {
            switch (ZSTD_getErrorCode(result)) {
            case ZSTD_error_prefix_unknown:
                if (frames_done == 0) {
                    throw PatchError(Problem::not_a_patch, "has no patch header");
                }
                damaged("unknown data after its last frame");
            case ZSTD_error_checksum_wrong:
                throw PatchError(Problem::wrong_old, "frame checksum mismatch");
            case ZSTD_error_dictionary_wrong:
                throw PatchError(Problem::needs_dictionary, "needs a zstd dictionary");
            case ZSTD_error_frameParameter_windowTooLarge:
                throw PatchError(Problem::window_too_large, "needs a larger window");
            case ZSTD_error_memory_allocation:
                throw PatchError(Problem::out_of_memory, "out of memory");
            default:
                damaged(std::string(ZSTD_getErrorName(result)) +
                        " (or it was made from different old content)");
            }
        }
        sink(std::string_view(out_buffer.data(), produced.pos));
        if (result == 0) {
            in_frame = false;
            ++frames_done;
        } else if (patch_ended && input.pos == input.size && produced.pos < produced.size) {
            // Everything decoded so far is flushed and the decoder wants input that will not come.
            damaged("it ends in the middle of a frame");
        }
    }
}

} // namespace

void MemoryInput::read_at(std::uint64_t offset, char* out, std::size_t length) {
    if (offset > bytes_.size() || length > bytes_.size() - offset) {
        damaged("a read beyond its end");
    }
    std::memcpy(out, bytes_.data() + offset, length);
}

void FileInput::read_at(std::uint64_t offset, char* out, std::size_t length) {
    while (length > 0) {
        const auto got = file_.read_at(offset, out, length);
        if (!got) {
            throw PatchError(problem_, got.error().message());
        }
        if (*got == 0) {
            throw PatchError(problem_, "the file ended early (was it changed while being read?)");
        }
        out += *got;
        offset += *got;
        length -= *got;
    }
}

std::string_view FileInput::whole() {
    if (size_ == 0) {
        return {};
    }
    if (mapping_.bytes().empty()) {
        auto mapped = platform::MappedFile::map(file_);
        if (!mapped) {
            throw PatchError(problem_, mapped.error().message());
        }
        mapping_ = std::move(*mapped);
    }
    // The file may have changed since its size was taken; only that many bytes are used.
    if (mapping_.bytes().size() < size_) {
        throw PatchError(problem_, "the file ended early (was it changed while being read?)");
    }
    return mapping_.bytes().substr(0, static_cast<std::size_t>(size_));
}

void apply(Input& old, Input& patch, const Sink& sink) {
    if (patch.size() == 0) {
        throw PatchError(Problem::empty, "it is empty");
    }
    char start[8] = {};
    const auto head = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof start, patch.size()));
    patch.read_at(0, start, head);
    if (has_magic({start, head})) {
        apply_brimvale(old, patch, sink);
    } else {
        apply_zstd(old, patch, sink);
    }
}

void apply(std::string_view old, std::string_view patch, const Sink& sink) {
    MemoryInput old_input(old);
    MemoryInput patch_input(patch);
    apply(old_input, patch_input, sink);
}

Output apply_to_digest(std::string_view old, std::string_view patch) {
    Sha256 digest;
    Output output;
    apply(old, patch, [&](std::string_view piece) {
        digest.update(piece);
        output.size += piece.size();
    });
    const Digest raw = digest.finish();
    output.sha256.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
    return output;
}

} // namespace brimvale::patch
