#include "diff.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <divsufsort.h>
#include <zstd.h>

#include "code_transform.hpp"
#include "core/model/digest.hpp"
#include "format.hpp"

// How the patch is found. NEW is scanned from left to right, one region of it at a time; at each
// position the matcher names the longest exact match in OLD. A match is taken only when it
// explains clearly more bytes than continuing the current alignment (the old position that the
// previous match implies) would: small source changes shift code and data addresses, so after an
// edit most bytes still agree with the old file under the current alignment, differing only in
// the shifted addresses. Between two alignments, the first one is extended forward and the next
// one backward for as long as they agree with NEW in most bytes; the bytes covered so become
// "add" bytes (their difference from OLD, mostly zeros, goes to the difference stream), the gap
// between the extensions becomes literal bytes. This is the approach of the published work on
// naive differences of executable code, with its parameters tuned for zstd-compressed streams.
namespace brimvale::patch {

namespace {

using Bytes = const unsigned char*;

struct Match {
    std::int64_t position = 0;
    std::int64_t length = 0;
};

std::int64_t common_prefix(Bytes a, Bytes b, std::int64_t limit) {
    std::int64_t n = 0;
    while (n + 8 <= limit) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (x != y) {
            return n + __builtin_ctzll(x ^ y) / 8;
        }
        n += 8;
    }
    while (n < limit && a[n] == b[n]) {
        ++n;
    }
    return n;
}

class Matcher {
public:
    virtual ~Matcher() = default;
    /// The longest match of NEW's bytes [at, at + length) found in OLD. Thread-safe.
    virtual Match find(Bytes at, std::int64_t length) const = 0;
};

// Every suffix of OLD in sorted order: the longest match is found by binary search, starting in
// the range of suffixes that share the pattern's first two bytes.
class SuffixMatcher final : public Matcher {
public:
    SuffixMatcher(Bytes old, std::int64_t size) : old_(old), size_(size) {
        if (size_ == 0) {
            return;
        }
        suffixes_.resize(static_cast<std::size_t>(size_));
        if (divsufsort(old_, suffixes_.data(), static_cast<saidx_t>(size_)) != 0) {
            throw std::bad_alloc();
        }
        // The one-byte suffix sorts first among those that begin with its byte, so it counts
        // as that byte followed by a zero.
        buckets_.assign(65537, 0);
        for (std::int64_t i = 0; i + 1 < size_; ++i) {
            ++buckets_[(std::size_t{old_[i]} << 8 | old_[i + 1]) + 1];
        }
        ++buckets_[(std::size_t{old_[size_ - 1]} << 8) + 1];
        for (std::size_t i = 1; i < buckets_.size(); ++i) {
            buckets_[i] += buckets_[i - 1];
        }
    }

    Match find(Bytes at, std::int64_t length) const override {
        if (size_ == 0 || length < 2) {
            return {};
        }
        const std::size_t key = std::size_t{at[0]} << 8 | at[1];
        if (buckets_[key] == buckets_[key + 1]) {
            return {};
        }
        // Suffixes between two others share at least the smaller of their common prefixes with
        // the pattern, so comparisons start after it.
        std::int64_t low = buckets_[key];
        std::int64_t high = buckets_[key + 1] - 1;
        const auto prefix = [&](std::int64_t index, std::int64_t skip) {
            const std::int64_t start = suffixes_[static_cast<std::size_t>(index)];
            const std::int64_t limit = std::min(size_ - start, length);
            return skip + common_prefix(old_ + start + skip, at + skip, limit - skip);
        };
        std::int64_t low_common = prefix(low, 0);
        std::int64_t high_common = low == high ? low_common : prefix(high, 0);
        while (high - low > 1) {
            const std::int64_t middle = low + (high - low) / 2;
            const std::int64_t start = suffixes_[static_cast<std::size_t>(middle)];
            const std::int64_t common = prefix(middle, std::min(low_common, high_common));
            if (common == length) {
                return {start, length};
            }
            if (start + common == size_ || old_[start + common] < at[common]) {
                low = middle;
                low_common = common;
            } else {
                high = middle;
                high_common = common;
            }
        }
        if (high_common > low_common) {
            return {suffixes_[static_cast<std::size_t>(high)], high_common};
        }
        return {suffixes_[static_cast<std::size_t>(low)], low_common};
    }

private:
    Bytes old_;
    std::int64_t size_;
    std::vector<saidx_t> suffixes_;
    std::vector<saidx_t> buckets_;
};

// For OLD too large for a suffix array: a hash table of OLD's aligned blocks. A match is found
// where NEW's bytes at a position equal a whole block, and extended forward from there.
class BlockMatcher final : public Matcher {
public:
    BlockMatcher(Bytes old, std::int64_t size) : old_(old), size_(size) {
        // At most 2^25 blocks, so the table stays at 512 MiB (two slots of 8 bytes per block).
        block_ = 16;
        while ((size_ / block_) > (std::int64_t{1} << 25)) {
            block_ *= 2;
        }
        const std::int64_t blocks = size_ / block_;
        std::size_t slots = 16;
        while (slots < static_cast<std::size_t>(blocks) * 2) {
            slots *= 2;
        }
        mask_ = slots - 1;
        table_.assign(slots, 0);
        for (std::int64_t b = 0; b < blocks; ++b) {
            const std::uint64_t h = hash(old_ + b * block_);
            const auto tag = static_cast<std::uint32_t>(h >> 32);
            for (std::size_t probe = 0; probe < max_probes; ++probe) {
                std::uint64_t& slot = table_[(h + probe) & mask_];
                if (slot == 0) {
                    slot = (std::uint64_t{tag} << 32) | static_cast<std::uint64_t>(b + 1);
                    break;
                }
                // The same block content met again: the first one serves.
                if ((slot >> 32) == tag &&
                    std::memcmp(old_ + ((slot & 0xFFFFFFFFu) - 1) * block_, old_ + b * block_,
                                static_cast<std::size_t>(block_)) == 0) {
                    break;
                }
            }
        }
    }

    Match find(Bytes at, std::int64_t length) const override {
        if (length < block_) {
            return {};
        }
        const std::uint64_t h = hash(at);
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        Match best;
        for (std::size_t probe = 0; probe < max_probes; ++probe) {
            const std::uint64_t slot = table_[(h + probe) & mask_];
            if (slot == 0) {
                break;
            }
            if ((slot >> 32) != tag) {
                continue;
            }
            const auto start = static_cast<std::int64_t>((slot & 0xFFFFFFFFu) - 1) * block_;
            const std::int64_t n = common_prefix(old_ + start, at, std::min(size_ - start, length));
            if (n >= block_ && n > best.length) {
                best = {start, n};
            }
        }
        return best;
    }

private:
    static constexpr std::size_t max_probes = 8;

    std::uint64_t hash(Bytes at) const {
        std::uint64_t h = 0x9E3779B97F4A7C15u;
        for (std::int64_t i = 0; i < block_; i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, at + i, 8);
            h = (h ^ word) * 0xFF51AFD7ED558CCDu;
            h ^= h >> 29;
        }
        return h;
    }

    Bytes old_;
    std::int64_t size_;
    std::int64_t block_;
    std::size_t mask_ = 0;
    std::vector<std::uint64_t> table_;
};

// NEW's bytes [new_start, new_start + add) are OLD's [old_start, old_start + add) plus the
// difference; the `insert` bytes after them are literal.
struct Segment {
    std::int64_t new_start = 0;
    std::int64_t add = 0;
    std::int64_t old_start = 0;
    std::int64_t insert = 0;
};

// A new alignment must explain this many more bytes than the current one before it is taken.
constexpr std::int64_t min_gain = 6;

// The extensions keep a byte range where matching bytes outweigh differing ones.
constexpr std::int64_t score(std::int64_t agreeing, std::int64_t length) {
    return 2 * agreeing - length;
}

std::vector<Segment> scan_region(const Matcher& matcher, Bytes old, std::int64_t old_size,
                                 Bytes next, std::int64_t start, std::int64_t end) {
    std::vector<Segment> segments;
    std::int64_t scan = start;
    std::int64_t length = 0;
    std::int64_t position = 0;
    std::int64_t last_scan = start;
    std::int64_t last_position = std::min(start, old_size);
    std::int64_t last_offset = last_position - last_scan;
    const auto agrees = [&](std::int64_t i) {
        const std::int64_t j = i + last_offset;
        return j >= 0 && j < old_size && old[j] == next[i];
    };
    while (scan < end) {
        // aligned = bytes of NEW in [scan, counted) that agree under the current alignment.
        std::int64_t aligned = 0;
        scan += length;
        std::int64_t counted = scan;
        while (scan < end) {
            const Match match = matcher.find(next + scan, end - scan);
            length = match.length;
            position = match.position;
            for (; counted < scan + length; ++counted) {
                aligned += agrees(counted) ? 1 : 0;
            }
            if ((length == aligned && length != 0) || length > aligned + min_gain) {
                break;
            }
            if (scan < counted) {
                aligned -= agrees(scan) ? 1 : 0;
            } else {
                counted = scan + 1;
            }
            ++scan;
        }
        if (length == aligned && scan < end) {
            continue;
        }
        // Extend the previous alignment forward from last_scan.
        std::int64_t forward = 0;
        {
            std::int64_t agreeing = 0;
            std::int64_t best = 0;
            for (std::int64_t i = 0; last_scan + i < scan && last_position + i < old_size;) {
                agreeing += old[last_position + i] == next[last_scan + i] ? 1 : 0;
                ++i;
                if (score(agreeing, i) > best) {
                    best = score(agreeing, i);
                    forward = i;
                }
            }
        }
        // Extend the new alignment backward from scan.
        std::int64_t backward = 0;
        if (scan < end) {
            std::int64_t agreeing = 0;
            std::int64_t best = 0;
            for (std::int64_t i = 1; scan - i >= last_scan && position - i >= 0; ++i) {
                agreeing += old[position - i] == next[scan - i] ? 1 : 0;
                if (score(agreeing, i) > best) {
                    best = score(agreeing, i);
                    backward = i;
                }
            }
        }
        // Where the two overlap, split at the point that keeps the most agreeing bytes.
        if (last_scan + forward > scan - backward) {
            const std::int64_t overlap = last_scan + forward - (scan - backward);
            std::int64_t balance = 0;
            std::int64_t best = 0;
            std::int64_t keep = 0;
            for (std::int64_t i = 0; i < overlap; ++i) {
                const std::int64_t at = scan - backward + i;
                balance += next[at] == old[last_position + (at - last_scan)] ? 1 : 0;
                balance -= next[at] == old[position - backward + i] ? 1 : 0;
                if (balance > best) {
                    best = balance;
                    keep = i + 1;
                }
            }
            forward += keep - overlap;
            backward -= keep;
        }
        segments.push_back(
            {last_scan, forward, last_position, scan - backward - (last_scan + forward)});
        last_scan = scan - backward;
        last_position = position - backward;
        last_offset = position - scan;
    }
    if (last_scan < end) {
        segments.push_back({last_scan, 0, last_position, end - last_scan});
    }
    return segments;
}

struct Record {
    std::uint64_t add = 0;
    std::uint64_t insert = 0;
    std::int64_t seek = 0;
    std::int64_t old_start = 0;
    std::int64_t new_start = 0;
};

// Joins the segments of all regions into records: empty ones dropped, contiguous ones merged,
// and the old position carried from one record to the next by its seek.
std::vector<Record> to_records(const std::vector<std::vector<Segment>>& regions) {
    std::vector<Record> records;
    std::int64_t old_cursor = 0;
    for (const auto& region : regions) {
        for (const Segment& s : region) {
            if (s.add == 0 && s.insert == 0) {
                continue;
            }
            if (!records.empty()) {
                Record& last = records.back();
                const bool contiguous = s.add == 0 || s.old_start == old_cursor;
                if (contiguous && (last.insert == 0 || s.add == 0)) {
                    if (s.add == 0) {
                        last.insert += static_cast<std::uint64_t>(s.insert);
                    } else {
                        last.add += static_cast<std::uint64_t>(s.add);
                        last.insert = static_cast<std::uint64_t>(s.insert);
                        old_cursor += s.add;
                    }
                    continue;
                }
            }
            if (s.add > 0 && s.old_start != old_cursor) {
                if (records.empty()) {
                    // Only a first record may be empty: it places the old position.
                    records.push_back({0, 0, 0, 0, 0});
                }
                records.back().seek = s.old_start - old_cursor;
                old_cursor = s.old_start;
            }
            records.push_back({static_cast<std::uint64_t>(s.add),
                               static_cast<std::uint64_t>(s.insert), 0, old_cursor, s.new_start});
            old_cursor += s.add;
        }
    }
    return records;
}

struct CCtxFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

void check(std::size_t result) {
    if (ZSTD_isError(result)) {
        throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(result));
    }
}

// `raw` as one zstd frame. Its size is known before compressing, so zstd sizes its window and
// tables to it: a small stream costs a small context, not the tables of the level's largest
// inputs (at level 19 nearly 100 MB, whose clearing was most of the time a small patch took).
std::string compress(std::string_view raw, int level) {
    const std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
    if (!context) {
        throw std::bad_alloc();
    }
    check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level));
    // At most a 1 MiB window: what the applier holds per stream. The streams gain next to
    // nothing from a larger one (their long-range matching is the diff's job), and applying a
    // patch then needs a few megabytes whatever the file sizes.
    check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, stream_window_log));
    std::string out(ZSTD_compressBound(raw.size()), '\0');
    const std::size_t size =
        ZSTD_compress2(context.get(), out.data(), out.size(), raw.data(), raw.size());
    check(size);
    out.resize(size);
    return out;
}

void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

std::string control_stream(const std::vector<Record>& records, int level) {
    std::string raw;
    for (const Record& r : records) {
        put_varint(raw, r.add);
        put_varint(raw, r.insert);
        put_varint(raw, (static_cast<std::uint64_t>(r.seek) << 1) ^
                            static_cast<std::uint64_t>(r.seek >> 63));
    }
    return compress(raw, level);
}

// The raw bytes of the difference or the literal stream: a run of pieces, each a range of NEW,
// minus the matching range of OLD for the difference stream.
struct Piece {
    std::uint64_t start = 0; // offset in the raw stream
    Bytes old = nullptr;
    Bytes next = nullptr;
    std::uint64_t length = 0;
};

std::vector<Piece> pieces_of(const std::vector<Record>& records, Bytes old, Bytes next,
                             bool difference) {
    std::vector<Piece> pieces;
    std::uint64_t at = 0;
    for (const Record& r : records) {
        const std::uint64_t length = difference ? r.add : r.insert;
        if (length == 0) {
            continue;
        }
        pieces.push_back({at, difference ? old + r.old_start : nullptr,
                          next + r.new_start + (difference ? 0 : r.add), length});
        at += length;
    }
    return pieces;
}

std::uint64_t total_of(const std::vector<Piece>& pieces) {
    return pieces.empty() ? 0 : pieces.back().start + pieces.back().length;
}

// The difference bytes as runs: a run of zeros and the nonzero bytes after it, each run written
// as the two lengths (varints) and the nonzero bytes. Most difference bytes are zeros, so this
// is a tenth of their number, which zstd compresses smaller and several times faster.
class Runs {
public:
    explicit Runs(std::string& out) : out_(out) {}

    void add(const char* bytes, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) {
            if (bytes[i] != 0) {
                literal_.push_back(bytes[i]);
                continue;
            }
            if (!literal_.empty()) {
                end_run();
            }
            ++zeros_;
        }
    }

    void finish() {
        if (zeros_ > 0 || !literal_.empty()) {
            end_run();
        }
    }

private:
    void end_run() {
        put_varint(out_, zeros_);
        put_varint(out_, literal_.size());
        out_ += literal_;
        zeros_ = 0;
        literal_.clear();
    }

    std::string& out_;
    std::uint64_t zeros_ = 0;
    std::string literal_;
};

// The raw bytes [from, to) of a stream, compressed into one zstd frame.
std::string frame_of(const std::vector<Piece>& pieces, std::uint64_t from, std::uint64_t to,
                     int level) {
    const bool difference = !pieces.empty() && pieces.front().old != nullptr;
    std::string raw;
    raw.reserve(static_cast<std::size_t>(difference ? (to - from) / 4 : to - from));
    Runs runs(raw);
    auto piece = std::upper_bound(pieces.begin(), pieces.end(), from,
                                  [](std::uint64_t at, const Piece& p) { return at < p.start; });
    if (piece != pieces.begin()) {
        --piece;
    }
    std::vector<char> buffer(std::size_t{1} << 16);
    for (std::uint64_t at = from; at < to;) {
        while (at >= piece->start + piece->length) {
            ++piece;
        }
        const std::uint64_t offset = at - piece->start;
        const auto take = static_cast<std::size_t>(
            std::min({to - at, piece->length - offset, std::uint64_t{buffer.size()}}));
        Bytes bytes = piece->next + offset;
        if (piece->old != nullptr) {
            Bytes base = piece->old + offset;
            for (std::size_t i = 0; i < take; ++i) {
                buffer[i] = static_cast<char>(bytes[i] - base[i]);
            }
            runs.add(buffer.data(), take);
        } else {
            raw.append(reinterpret_cast<const char*>(bytes), take);
        }
        at += take;
    }
    if (difference) {
        runs.finish();
    }
    return compress(raw, level);
}

// Long streams are cut into frames of this many raw bytes, compressed side by side. Each frame
// starts without history, which costs little since the window is smaller still; the frames,
// and so the patch, do not depend on the number of threads.
constexpr std::uint64_t frame_bytes = std::uint64_t{4} << 20;

// Runs the jobs on up to `workers` threads, the calling one included.
template <typename Job> void run_jobs(std::size_t count, unsigned workers, const Job& job) {
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    const auto work = [&] {
        for (std::size_t i = next++; i < count && !failed; i = next++) {
            try {
                job(i);
            } catch (...) {
                if (!failed.exchange(true)) {
                    failure = std::current_exception();
                }
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (unsigned t = 1; t < workers && t < count; ++t) {
            helpers.emplace_back(work);
        }
        work();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Executables are encoded in pieces of this size side by side: a multiple of code_block.
constexpr std::size_t encode_chunk = std::size_t{1} << 20;
static_assert(encode_chunk % code_block == 0);

// NEW is scanned in regions of this size, each on its own (so that two threads can share the
// work); the regions, and so the patch, do not depend on the number of threads.
constexpr std::int64_t region_size = std::int64_t{1} << 20;

// Encodes `bytes` (a copy of a file) in place, in pieces side by side.
void encode_file(const FileTransform& transform, std::string& bytes, unsigned workers) {
    const std::size_t chunks = (bytes.size() + encode_chunk - 1) / encode_chunk;
    run_jobs(chunks, workers, [&](std::size_t i) {
        const std::size_t start = i * encode_chunk;
        transform.encode(start, bytes.data() + start, std::min(encode_chunk, bytes.size() - start));
    });
}

// The moves the records imply, from the records that match at least min_move bytes: shorter
// ones are mostly chance matches, whose moves would only displace better ones. When there are
// more moves than the applier holds, only longer records give them.
std::vector<Move> moves_of(const std::vector<Record>& records, CodeTransform& transform) {
    for (transform.min_move = 32; transform.min_move < (std::uint64_t{1} << 40);
         transform.min_move *= 2) {
        try {
            MoveCollector collector(transform);
            for (const Record& r : records) {
                collector.add(static_cast<std::uint64_t>(r.new_start),
                              static_cast<std::uint64_t>(r.old_start), r.add);
            }
            return collector.finish();
        } catch (const PatchError&) {
            // Too many: only longer matches give moves.
        }
    }
    transform.min_move = 0;
    return transform.moves;
}

// About what the difference and literal streams of `old` and `next` cost: their sizes
// compressed at a fast level. The transform changes both, so both are weighed.
std::uint64_t streams_cost(const std::vector<Record>& records, Bytes old, Bytes next,
                           unsigned workers) {
    struct Frame {
        std::size_t stream;
        std::uint64_t from;
        std::uint64_t to;
    };
    const std::array<std::vector<Piece>, 2> pieces{pieces_of(records, old, next, true),
                                                   pieces_of(records, old, next, false)};
    std::vector<Frame> frames;
    for (std::size_t stream = 0; stream < pieces.size(); ++stream) {
        const std::uint64_t total = total_of(pieces[stream]);
        for (std::uint64_t from = 0; from < total; from += frame_bytes) {
            frames.push_back({stream, from, std::min(total, from + frame_bytes)});
        }
    }
    std::vector<std::uint64_t> sizes(frames.size());
    run_jobs(frames.size(), workers, [&](std::size_t i) {
        sizes[i] = frame_of(pieces[frames[i].stream], frames[i].from, frames[i].to, 3).size();
    });
    std::uint64_t cost = 0;
    for (const std::uint64_t size : sizes) {
        cost += size;
    }
    return cost;
}

} // namespace

void make_patch(std::string_view old_bytes, std::string_view new_bytes, const DiffOptions& options,
                const Sink& sink) {
    // Small files are done before a second thread would have started.
    const unsigned workers = old_bytes.size() + new_bytes.size() < (std::size_t{1} << 20)
                                 ? 1u
                                 : std::max(1u, options.workers);
    Header header;
    header.old_size = old_bytes.size();
    header.new_size = new_bytes.size();

    // Matching runs on the files as they are: moved code changes only the fields that refer
    // across the move, so the records find where each piece of NEW came from. For executables,
    // the streams then hold the difference between the transformed files (see
    // code_transform.hpp), NEW's carried to OLD's addresses by the moves the records imply.
    const auto raw_old = reinterpret_cast<Bytes>(old_bytes.data());
    const auto raw_new = reinterpret_cast<Bytes>(new_bytes.data());
    const auto old_size = static_cast<std::int64_t>(old_bytes.size());
    const auto new_size = static_cast<std::int64_t>(new_bytes.size());

    std::unique_ptr<Matcher> matcher;
    run_jobs(2, workers, [&](std::size_t job) {
        if (job == 0) {
            // The suffix array holds 32-bit positions.
            if (old_bytes.size() >= options.block_hash_threshold ||
                old_bytes.size() > std::numeric_limits<saidx_t>::max()) {
                matcher = std::make_unique<BlockMatcher>(raw_old, old_size);
            } else {
                matcher = std::make_unique<SuffixMatcher>(raw_old, old_size);
            }
        } else {
            Sha256 old_digest;
            old_digest.update(old_bytes);
            header.old_sha256 = old_digest.finish();
            Sha256 new_digest;
            new_digest.update(new_bytes);
            header.new_sha256 = new_digest.finish();
        }
    });

    const std::int64_t region_count = (new_size + region_size - 1) / region_size;
    std::vector<std::vector<Segment>> regions(static_cast<std::size_t>(region_count));
    run_jobs(regions.size(), workers, [&](std::size_t i) {
        const auto start = static_cast<std::int64_t>(i) * region_size;
        regions[i] = scan_region(*matcher, raw_old, old_size, raw_new, start,
                                 std::min(new_size, start + region_size));
    });
    matcher.reset();
    const std::vector<Record> records = to_records(regions);
    regions = {};

    CodeTransform transform;
    if (options.code_transform) {
        transform = plan_transform(old_bytes, new_bytes);
    }
    std::string transform_bytes;
    std::string old_encoded;
    std::string new_encoded;
    if (!transform.old_layout.regions.empty()) {
        const AddressMap identity;
        const AddressMap map(moves_of(records, transform), transform.span_log);
        old_encoded.assign(old_bytes);
        new_encoded.assign(new_bytes);
        encode_file(FileTransform(transform.old_layout, transform.span_log, identity), old_encoded,
                    workers);
        encode_file(FileTransform(transform.new_layout, transform.span_log, map), new_encoded,
                    workers);
        transform_bytes = write_transform(transform);
        // The transform must pay for its parameters and for the applier's work: an executable
        // that barely changed, or whose code did not move, is patched as it is. What each
        // choice costs is told by compressing its streams quickly.
        const std::uint64_t plain = streams_cost(records, raw_old, raw_new, workers);
        const std::uint64_t transformed =
            streams_cost(records, reinterpret_cast<Bytes>(old_encoded.data()),
                         reinterpret_cast<Bytes>(new_encoded.data()), workers);
        if (transformed + transform_bytes.size() >= plain) {
            transform_bytes.clear();
            old_encoded = {};
            new_encoded = {};
        } else {
            header.version = transform_version;
            header.flags = code_transform_flag;
            header.transform_size = static_cast<std::uint32_t>(transform_bytes.size());
        }
    }
    const auto old =
        transform_bytes.empty() ? raw_old : reinterpret_cast<Bytes>(old_encoded.data());
    const auto next =
        transform_bytes.empty() ? raw_new : reinterpret_cast<Bytes>(new_encoded.data());

    std::array<std::string, 3> streams;
    streams[0] = control_stream(records, options.level);
    const std::vector<Piece> difference = pieces_of(records, old, next, true);
    const std::vector<Piece> literal = pieces_of(records, old, next, false);
    struct Frame {
        const std::vector<Piece>* pieces;
        std::uint64_t from;
        std::uint64_t to;
        std::size_t stream;
    };
    std::vector<Frame> frames;
    for (const auto& [pieces, stream] : {std::pair{&difference, 1}, std::pair{&literal, 2}}) {
        const std::uint64_t total = total_of(*pieces);
        std::uint64_t from = 0;
        do {
            const std::uint64_t to = std::min(total, from + frame_bytes);
            frames.push_back({pieces, from, to, static_cast<std::size_t>(stream)});
            from = to;
        } while (from < total);
    }
    std::vector<std::string> compressed(frames.size());
    run_jobs(frames.size(), workers, [&](std::size_t i) {
        compressed[i] = frame_of(*frames[i].pieces, frames[i].from, frames[i].to, options.level);
    });
    for (std::size_t i = 0; i < frames.size(); ++i) {
        streams[frames[i].stream] += compressed[i];
        compressed[i] = {};
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
        header.stream_sizes[i] = streams[i].size();
    }
    const auto header_bytes = write_header(header);
    sink({header_bytes.data(), header_bytes.size()});
    if (!transform_bytes.empty()) {
        sink(transform_bytes);
    }
    for (const std::string& stream : streams) {
        sink(stream);
    }
}

std::uint64_t compressed_size(std::string_view bytes) {
    struct Free {
        void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
    };
    const std::unique_ptr<ZSTD_CCtx, Free> context(ZSTD_createCCtx());
    if (!context) {
        throw std::bad_alloc();
    }
    std::vector<char> buffer(ZSTD_CStreamOutSize());
    ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
    std::uint64_t size = 0;
    for (;;) {
        ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
        const std::size_t remaining =
            ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_end);
        if (ZSTD_isError(remaining)) {
            throw std::runtime_error(std::string("zstd refused the new content: ") +
                                     ZSTD_getErrorName(remaining));
        }
        size += output.pos;
        if (remaining == 0) {
            return size;
        }
    }
}

} // namespace brimvale::patch
