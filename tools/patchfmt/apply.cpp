#include "apply.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <zstd.h>
#include <zstd_errors.h>

#include "code_transform.hpp"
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

// Patches of one-byte records copy a byte at a time, which a call to memcpy would cost several
// times over.
void copy_bytes(char* to, const char* from, std::size_t length) {
    if (length == 1) {
        *to = *from;
    } else {
        std::memcpy(to, from, length);
    }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > no_size_limit - b ? no_size_limit : a + b;
}

std::uint64_t saturating_times(std::uint64_t a, std::uint64_t factor) {
    return a > no_size_limit / factor ? no_size_limit : a * factor;
}

// The old content where the records point. Records mostly move forward through OLD, often a
// little back and forth, so a cache of small aligned blocks serves them from little memory, and a
// record that jumps far reads only the few blocks it uses. Records can also be made to jump
// between blocks the cache cannot hold together, each costing a read of a block for a byte of
// output; so the bytes the cache reads are bounded (OLD once, plus a few times what the records
// take from it), and a patch that passes the bound is served from a mapping of OLD instead, where
// each page costs at most one read whatever the order. Old content already in memory is always
// used in place.
class OldWindow {
public:
    static constexpr std::size_t max_view = std::size_t{1} << 16;

    explicit OldWindow(Input& old) : old_(old), budget_(saturating_add(old.size(), 4 << 20)) {
        if (old.in_memory()) {
            whole_ = old.whole().data();
            mapped_ = true;
        } else {
            cache_.resize(slots * block);
            tags_.assign(slots, no_block);
            scratch_.resize(max_view);
        }
    }

    // `length` is at most max_view, and the range lies inside the old content.
    const char* view(std::uint64_t position, std::size_t length) {
        return mapped_ ? whole_ + position : through_cache(position, length);
    }

private:
    static constexpr std::size_t block = 4096;
    static constexpr std::size_t slots = 256;
    static constexpr std::uint64_t no_block = ~std::uint64_t{0};

    const char* through_cache(std::uint64_t position, std::size_t length) {
        budget_ = saturating_add(budget_, 4 * std::uint64_t{length});
        if (read_ > budget_) {
            whole_ = old_.whole().data();
            mapped_ = true;
            std::vector<char>().swap(cache_);
            std::vector<char>().swap(scratch_);
            return whole_ + position;
        }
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
            const auto length = static_cast<std::size_t>(
                std::min<std::uint64_t>(block * count, old_.size() - start));
            old_.read_at(start, data, length);
            read_ += length;
            for (std::size_t i = 0; i < count; ++i) {
                tags_[slot + i] = index + i;
            }
        }
        return data;
    }

    Input& old_;
    // Bytes the cache may read before OLD is mapped, and the bytes it has read.
    std::uint64_t budget_;
    std::uint64_t read_ = 0;
    // OLD in memory (or mapped), once that serves the records.
    bool mapped_ = false;
    const char* whole_ = nullptr;
    std::vector<char> cache_;
    std::vector<std::uint64_t> tags_;
    std::vector<char> scratch_;
    std::uint64_t next_ = 0;
};

// One zstd-compressed stream of a patch (one or more frames), decoded on demand. A frame may
// declare no larger window than the diff writes, and the stream's output is held to `bound`, the
// most a stream of a patch of this size can need, and each frame's to the content size it
// declares, if any: a stream that lies about its size is refused at the frame header, or as soon
// as its output passes the size, not after decoding all it holds.
class Stream {
public:
    Stream(Input& patch, std::uint64_t offset, std::uint64_t size, const char* name,
           std::uint64_t bound)
        : patch_(patch), offset_(offset), remaining_(size), name_(name), bound_(bound),
          decoder_(make_decoder(stream_window_log)), in_(ZSTD_DStreamInSize()),
          out_(ZSTD_DStreamOutSize()) {
        if (size == 0) {
            damaged(std::string("its ") + name_ + " stream is missing");
        }
    }

    void read(char* out, std::size_t length) {
        while (length > 0) {
            if (out_pos_ == out_size_ && !refill()) {
                ends_early();
            }
            const std::size_t take = std::min(length, out_size_ - out_pos_);
            copy_bytes(out, out_.data() + out_pos_, take);
            out_pos_ += take;
            out += take;
            length -= take;
        }
    }

    unsigned char byte() {
        if (out_pos_ == out_size_ && !refill()) {
            ends_early();
        }
        return static_cast<unsigned char>(out_[out_pos_++]);
    }

    // Reads `count` numbers. Patches of many small records spend much of their time here, so
    // numbers wholly in the buffer are read without a check per byte.
    template <std::size_t count> void numbers(std::uint64_t (&values)[count]) {
        if (out_size_ - out_pos_ >= count * max_varint) {
            const auto* start = reinterpret_cast<const unsigned char*>(out_.data()) + out_pos_;
            const unsigned char* at = start;
            for (std::uint64_t& value : values) {
                value = *at++;
                if (value >= 0x80) {
                    value = rest_of_number(at, value);
                }
            }
            out_pos_ += static_cast<std::size_t>(at - start);
            return;
        }
        for (std::uint64_t& value : values) {
            value = 0;
            for (std::size_t i = 0;; ++i) {
                const unsigned char b = byte();
                if (i == max_varint - 1 && b > 1) {
                    oversized();
                }
                value |= std::uint64_t{b & 0x7Fu} << (7 * i);
                if ((b & 0x80) == 0) {
                    break;
                }
            }
        }
    }

    // The stream must end exactly where the records stop using it.
    void finish() {
        if (out_pos_ < out_size_ || refill()) {
            damaged(std::string("its ") + name_ + " stream holds more than its records use");
        }
    }

private:
    // The most bytes a zstd frame header takes, and a number of the streams.
    static constexpr std::size_t frame_header_max = 18;
    static constexpr std::size_t max_varint = 10;

    [[noreturn]] void ends_early() const {
        damaged(std::string("its ") + name_ + " stream ends early");
    }

    [[noreturn]] void oversized() const {
        damaged(std::string("its ") + name_ + " stream holds an oversized number");
    }

    // The rest of a number whose first byte, `first`, says more follow; all of them are buffered.
    std::uint64_t rest_of_number(const unsigned char*& at, std::uint64_t first) const {
        std::uint64_t value = first & 0x7Fu;
        for (std::size_t i = 1; i < max_varint; ++i) {
            const unsigned char b = *at++;
            if (i == max_varint - 1 && b > 1) {
                break;
            }
            value |= std::uint64_t{b & 0x7Fu} << (7 * i);
            if (b < 0x80) {
                return value;
            }
        }
        oversized();
    }

    // Makes at least `want` unread bytes of the stream available, or all that remain.
    void fill(std::size_t want) {
        if (in_size_ - in_pos_ >= want || remaining_ == 0) {
            return;
        }
        std::memmove(in_.data(), in_.data() + in_pos_, in_size_ - in_pos_);
        in_size_ -= in_pos_;
        in_pos_ = 0;
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(in_.size() - in_size_, remaining_));
        patch_.read_at(offset_, in_.data() + in_size_, take);
        offset_ += take;
        remaining_ -= take;
        in_size_ += take;
    }

    // At the start of a frame: its declared content size, if any, counts against the bound.
    void begin_frame() {
        fill(frame_header_max);
        frame_output_ = 0;
        frame_declared_ = ZSTD_getFrameContentSize(in_.data() + in_pos_, in_size_ - in_pos_);
        if (frame_declared_ == ZSTD_CONTENTSIZE_ERROR) {
            // Not a frame header: the decoder names the fault.
            frame_declared_ = ZSTD_CONTENTSIZE_UNKNOWN;
        } else if (frame_declared_ != ZSTD_CONTENTSIZE_UNKNOWN) {
            declared_ = saturating_add(declared_, frame_declared_);
            if (declared_ > bound_) {
                damaged(std::string("its ") + name_ +
                        " stream declares more bytes than a patch of its size holds");
            }
        }
    }

    // Decodes more output; false at the end of the stream.
    bool refill() {
        out_pos_ = out_size_ = 0;
        for (;;) {
            if (between_frames_) {
                // A stream may consist of several frames, one after another.
                if (in_pos_ == in_size_ && remaining_ == 0) {
                    return false;
                }
                begin_frame();
                between_frames_ = false;
            }
            fill(1);
            ZSTD_inBuffer input{in_.data(), in_size_, in_pos_};
            ZSTD_outBuffer output{out_.data(), out_.size(), 0};
            const std::size_t result = ZSTD_decompressStream(decoder_.get(), &output, &input);
            in_pos_ = input.pos;
            if (ZSTD_isError(result)) {
                fail(result);
            }
            out_size_ = output.pos;
            frame_output_ += out_size_;
            output_ += out_size_;
            if (frame_output_ > frame_declared_) {
                damaged(std::string("its ") + name_ +
                        " stream decodes to more than its frame declares");
            }
            if (output_ > bound_) {
                damaged(std::string("its ") + name_ +
                        " stream decodes to more than a patch of its size holds");
            }
            between_frames_ = result == 0;
            if (out_size_ > 0) {
                return true;
            }
            if (!between_frames_ && in_pos_ == in_size_ && remaining_ == 0) {
                damaged(std::string("its ") + name_ + " stream ends in the middle of a frame");
            }
        }
    }

    [[noreturn]] void fail(std::size_t result) const {
        switch (ZSTD_getErrorCode(result)) {
        case ZSTD_error_frameParameter_windowTooLarge:
            damaged(std::string("its ") + name_ +
                    " stream declares a larger window than patches use");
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
    std::uint64_t bound_;
    std::unique_ptr<ZSTD_DCtx, DCtxFree> decoder_;
    std::vector<char> in_;
    std::size_t in_pos_ = 0;
    std::size_t in_size_ = 0;
    std::vector<char> out_;
    std::size_t out_pos_ = 0;
    std::size_t out_size_ = 0;
    bool between_frames_ = true;
    // Output of the stream and of its current frame, and the content sizes its frames declared.
    std::uint64_t output_ = 0;
    std::uint64_t frame_output_ = 0;
    std::uint64_t frame_declared_ = ZSTD_CONTENTSIZE_UNKNOWN;
    std::uint64_t declared_ = 0;
};

// The difference stream holds runs: the number of zero bytes, the number of nonzero bytes that
// follow them, and those bytes.
class Differences {
public:
    explicit Differences(Stream& stream) : stream_(stream) {}

    // Writes `length` bytes of NEW to `out`: the old bytes at `from` plus the next differences.
    void add(const char* from, char* out, std::size_t length) {
        while (length > 0) {
            if (zeros_ == 0 && literal_ == 0) {
                std::uint64_t run[2];
                stream_.numbers(run);
                zeros_ = run[0];
                literal_ = run[1];
                if (zeros_ == 0 && literal_ == 0) {
                    damaged("its difference stream holds an empty run");
                }
            }
            std::size_t take = 0;
            if (zeros_ > 0) {
                take = static_cast<std::size_t>(std::min<std::uint64_t>(length, zeros_));
                copy_bytes(out, from, take);
                zeros_ -= take;
            } else {
                take = static_cast<std::size_t>(std::min<std::uint64_t>(length, literal_));
                stream_.read(out, take);
                for (std::size_t i = 0; i < take; ++i) {
                    out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) +
                                               static_cast<unsigned char>(from[i]));
                }
                literal_ -= take;
            }
            from += take;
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

// The moves of the code transform's address map: those the records imply, found in a pass over
// the control stream before the one that applies it, and those the transform names outright.
std::vector<Move> moves_of(Input& patch, const Header& header, const CodeTransform& transform,
                           std::uint64_t control_bound) {
    MoveCollector collector(transform);
    if (transform.min_move == 0) {
        return collector.finish();
    }
    Stream control(patch, header_size + header.transform_size, header.stream_sizes[0], "control",
                   control_bound);
    std::uint64_t produced = 0;
    std::uint64_t old_position = 0;
    for (bool first = true; produced < header.new_size; first = false) {
        std::uint64_t record[3];
        control.numbers(record);
        const std::uint64_t add = record[0];
        const std::uint64_t insert = record[1];
        const std::uint64_t zigzag = record[2];
        const auto seek = static_cast<std::int64_t>((zigzag >> 1) ^ (~(zigzag & 1) + 1));
        const std::uint64_t room = header.new_size - produced;
        if ((add == 0 && insert == 0 && !first) || add > room || insert > room - add ||
            add > header.old_size - old_position) {
            damaged("its control stream holds a record out of bounds");
        }
        collector.add(produced, old_position, add);
        produced += add + insert;
        old_position += add;
        if (seek < 0 ? static_cast<std::uint64_t>(-(seek + 1)) + 1 > old_position
                     : static_cast<std::uint64_t>(seek) > header.old_size - old_position) {
            damaged("its control stream seeks outside the old content");
        }
        old_position += static_cast<std::uint64_t>(seek);
    }
    return collector.finish();
}

void apply_brimvale(Input& old, Input& patch, const Sink& sink, std::uint64_t max_size) {
    if (patch.size() < header_size) {
        damaged("it ends inside its header");
    }
    std::array<char, header_size> header_bytes{};
    patch.read_at(0, header_bytes.data(), header_bytes.size());
    const Header header = read_header(header_bytes);
    if (header.version != plain_version && header.version != transform_version) {
        throw PatchError(Problem::not_a_patch, "is of format version " +
                                                   std::to_string(header.version) +
                                                   ", unknown to this applier");
    }
    const bool transformed = (header.flags & code_transform_flag) != 0;
    if ((header.flags & ~code_transform_flag) != 0) {
        damaged("its header sets unknown flags");
    }
    if (transformed != (header.transform_size != 0) || header.transform_size > max_transform_size) {
        damaged("its header gives its code transform another size");
    }
    if (header.transform_size > patch.size() - header_size) {
        damaged("it is shorter than its header says (truncated?)");
    }
    std::uint64_t expected = header_size + header.transform_size;
    for (const std::uint64_t size : header.stream_sizes) {
        if (size > patch.size() - expected) {
            damaged("it is shorter than its header says (truncated?)");
        }
        expected += size;
    }
    if (expected != patch.size()) {
        damaged("it is longer than its header says");
    }
    if (header.new_size > max_size) {
        throw PatchError(Problem::too_large, "it makes " + std::to_string(header.new_size) +
                                                 " bytes, more than " + std::to_string(max_size));
    }
    std::optional<CodeTransform> transform;
    if (transformed) {
        std::string parameters(header.transform_size, '\0');
        patch.read_at(header_size, parameters.data(), parameters.size());
        transform = read_transform(parameters, header.old_size, header.new_size);
    }
    if (old.size() != header.old_size) {
        throw PatchError(Problem::wrong_old, "the old content has another size");
    }
    {
        Sha256 old_digest;
        std::vector<char> buffer(old.in_memory() ? 0 : std::size_t{1} << 20);
        if (old.in_memory()) {
            old_digest.update(old.whole());
        }
        for (std::uint64_t at = 0; at < old.size() && !old.in_memory();) {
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

    // What each stream can hold for this size of NEW: a record is three numbers of at most ten
    // bytes, and every record but the first makes a byte; a run of differences is two numbers and
    // its bytes, and makes a byte; every literal byte is a byte.
    const std::uint64_t new_size = header.new_size;
    const std::uint64_t old_size = header.old_size;
    const std::uint64_t control_bound = saturating_add(saturating_times(new_size, 30), 30);
    const std::uint64_t difference_bound = saturating_times(new_size, 21);
    std::uint64_t offset = header_size + header.transform_size;
    Stream control(patch, offset, header.stream_sizes[0], "control", control_bound);
    offset += header.stream_sizes[0];
    Stream difference_stream(patch, offset, header.stream_sizes[1], "difference", difference_bound);
    Differences difference(difference_stream);
    offset += header.stream_sizes[1];
    Stream literal(patch, offset, header.stream_sizes[2], "literal", new_size);

    // With the code transform, the records rebuild NEW's transform from OLD's, and what they
    // make is turned back into NEW on its way out, where its digest is checked.
    const AddressMap identity;
    AddressMap map;
    std::optional<FileTransform> old_transform;
    std::optional<FileTransform> new_transform;
    std::optional<EncodedInput> encoded_old;
    if (transform) {
        map = AddressMap(moves_of(patch, header, *transform, control_bound), transform->span_log);
        old_transform.emplace(transform->old_layout, transform->span_log, identity);
        new_transform.emplace(transform->new_layout, transform->span_log, map);
        encoded_old.emplace(old, *old_transform);
    }
    OldWindow old_window(encoded_old ? *encoded_old : old);
    Sha256 new_digest;
    const Sink checked = [&](std::string_view bytes) {
        new_digest.update(bytes);
        sink(bytes);
    };
    std::optional<DecodingSink> decoding;
    if (transform) {
        decoding.emplace(*new_transform, checked);
    }
    // NEW is gathered into blocks, so that a patch of tiny records costs no call per record.
    constexpr std::size_t block_size = std::size_t{1} << 18;
    static_assert(block_size >= OldWindow::max_view);
    const std::unique_ptr<char[]> block(new char[block_size]);
    std::size_t filled = 0;
    const auto flush = [&] {
        const std::string_view bytes(block.get(), filled);
        if (decoding) {
            decoding->add(bytes);
        } else {
            checked(bytes);
        }
        filled = 0;
    };
    const auto room_in_block = [&](std::uint64_t left) {
        if (filled == block_size) {
            flush();
        }
        return static_cast<std::size_t>(
            std::min<std::uint64_t>(left, std::min(block_size - filled, OldWindow::max_view)));
    };
    std::uint64_t produced = 0;
    std::uint64_t old_position = 0;
    for (bool first = true; produced < new_size; first = false) {
        std::uint64_t record[3];
        control.numbers(record);
        const std::uint64_t add = record[0];
        const std::uint64_t insert = record[1];
        const std::uint64_t zigzag = record[2];
        const auto seek = static_cast<std::int64_t>((zigzag >> 1) ^ (~(zigzag & 1) + 1));
        const std::uint64_t room = new_size - produced;
        // Only the first record may be empty (it places the old position): an endless run of
        // empty records would make a tiny patch spin.
        if ((add == 0 && insert == 0 && !first) || add > room || insert > room - add ||
            add > old_size - old_position) {
            damaged("its control stream holds a record out of bounds");
        }
        if (add + insert <= block_size - filled && add <= OldWindow::max_view) {
            // The common case, in one piece: the whole record fits in the block.
            char* out = block.get() + filled;
            if (add > 0) {
                difference.add(old_window.view(old_position, add), out, add);
            }
            if (insert > 0) {
                literal.read(out + add, insert);
            }
            filled += add + insert;
            old_position += add;
        } else {
            for (std::uint64_t left = add; left > 0;) {
                const std::size_t take = room_in_block(left);
                difference.add(old_window.view(old_position, take), block.get() + filled, take);
                filled += take;
                old_position += take;
                left -= take;
            }
            for (std::uint64_t left = insert; left > 0;) {
                const std::size_t take = room_in_block(left);
                literal.read(block.get() + filled, take);
                filled += take;
                left -= take;
            }
        }
        produced += add + insert;
        // The old position may move anywhere inside the old content (its end included).
        if (seek < 0 ? static_cast<std::uint64_t>(-(seek + 1)) + 1 > old_position
                     : static_cast<std::uint64_t>(seek) > old_size - old_position) {
            damaged("its control stream seeks outside the old content");
        }
        old_position += static_cast<std::uint64_t>(seek);
    }
    flush();
    control.finish();
    difference.finish();
    literal.finish();
    if (decoding) {
        decoding->finish();
    }
    if (new_digest.finish() != header.new_sha256) {
        damaged("its result does not match the digest it names");
    }
}

// The zstd format: a sequence of frames, each compressed with the whole old content as prefix.
// Its frames declare no content size that binds, so the output is held to `max_size` as it comes:
// the bytes past it are never handed on.
void apply_zstd(Input& old, Input& patch, const Sink& sink, std::uint64_t max_size) {
    const std::string_view old_bytes = old.size() > 0 ? old.whole() : std::string_view();
    // Such patches reach back into the old file, so their window is at least its size; the
    // decoder allocates what the frame declares, so that is bounded.
    const auto decoder = make_decoder(legacy_window_log);
    std::vector<char> in_buffer(ZSTD_DStreamInSize());
    std::vector<char> out_buffer(ZSTD_DStreamOutSize());
    ZSTD_inBuffer input{in_buffer.data(), 0, 0};
    std::uint64_t offset = 0;
    bool in_frame = false;
    std::uint64_t frames_done = 0;
    std::uint64_t total = 0;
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
        if (produced.pos > max_size - total) {
            throw PatchError(Problem::too_large,
                             "it makes more than " + std::to_string(max_size) + " bytes");
        }
        total += produced.pos;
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

void apply(Input& old, Input& patch, const Sink& sink, std::uint64_t max_size) {
    if (patch.size() == 0) {
        throw PatchError(Problem::empty, "it is empty");
    }
    char start[8] = {};
    const auto head = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof start, patch.size()));
    patch.read_at(0, start, head);
    if (has_magic({start, head})) {
        apply_brimvale(old, patch, sink, max_size);
    } else {
        apply_zstd(old, patch, sink, max_size);
    }
}

void apply(std::string_view old, std::string_view patch, const Sink& sink, std::uint64_t max_size) {
    MemoryInput old_input(old);
    MemoryInput patch_input(patch);
    apply(old_input, patch_input, sink, max_size);
}

Output apply_to_digest(std::string_view old, std::string_view patch, std::uint64_t max_size) {
    Sha256 digest;
    Output output;
    apply(
        old, patch,
        [&](std::string_view piece) {
            digest.update(piece);
            output.size += piece.size();
        },
        max_size);
    const Digest raw = digest.finish();
    output.sha256.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
    return output;
}

} // namespace brimvale::patch
