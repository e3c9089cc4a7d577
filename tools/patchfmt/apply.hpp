#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/platform/files.hpp"
#include "core/platform/mapping.hpp"

// Applying a patch: the Brimvale format (see format.hpp) and, for patches published before it,
// a zstd "patch-from" frame sequence (the new content compressed with the old content as the
// compressor's prefix). The format is told by the patch's first bytes.
namespace brimvale::patch {

/// Why a patch could not be applied. The text of `what()` names no file; callers add the paths
/// (for not_a_patch it continues a sentence that begins with the patch's name).
enum class Problem {
    not_a_patch,      // neither format's magic
    empty,            // no bytes at all
    damaged,          // corrupt or truncated patch data
    wrong_old,        // made from other old content (or damaged so that it looks so)
    window_too_large, // a zstd frame declares a window beyond the applier's limit
    too_large,        // it would make more than the caller's size limit
    needs_dictionary, // a zstd frame that wants a dictionary, not old content
    read_old,         // the old content could not be read
    read_patch,       // the patch could not be read
    out_of_memory,
};

class PatchError : public std::runtime_error {
public:
    PatchError(Problem problem, const std::string& detail)
        : std::runtime_error(detail), problem_(problem) {}
    Problem problem() const { return problem_; }

private:
    Problem problem_;
};

/// Random-access input of known size.
class Input {
public:
    virtual ~Input() = default;
    virtual std::uint64_t size() const = 0;
    /// Copies exactly `length` bytes at `offset` into `out`; throws PatchError on failure.
    virtual void read_at(std::uint64_t offset, char* out, std::size_t length) = 0;
    /// The whole content as one view (a mapping for a file), for the zstd format, which needs the
    /// old content contiguous in memory.
    virtual std::string_view whole() = 0;
    /// True when whole() costs nothing (the bytes are in memory already).
    virtual bool in_memory() const { return false; }
};

/// Bytes already in memory; they must outlive the object.
class MemoryInput final : public Input {
public:
    explicit MemoryInput(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    void read_at(std::uint64_t offset, char* out, std::size_t length) override;
    std::string_view whole() override { return bytes_; }
    bool in_memory() const override { return true; }

private:
    std::string_view bytes_;
};

/// An open regular file, read at offsets (and mapped only when whole() is asked for). The file
/// stays the caller's. `problem` is the kind reported when reading fails.
class FileInput final : public Input {
public:
    FileInput(platform::File& file, std::uint64_t size, Problem problem)
        : file_(file), size_(size), problem_(problem) {}
    std::uint64_t size() const override { return size_; }
    void read_at(std::uint64_t offset, char* out, std::size_t length) override;
    std::string_view whole() override;

private:
    platform::File& file_;
    std::uint64_t size_;
    Problem problem_;
    platform::MappedFile mapping_;
};

using Sink = std::function<void(std::string_view)>;

/// No limit on the size of NEW but the patch's own.
inline constexpr std::uint64_t no_size_limit = std::numeric_limits<std::uint64_t>::max();

/// The largest zstd window a patch of the zstd format may declare (128 MiB). Such a patch reaches
/// back into the old content, so an old file larger than this cannot be patched in that format.
inline constexpr int legacy_window_log = 27;

/// Applies `patch` to `old`, handing NEW to `sink` in order, piece by piece. Throws PatchError.
/// NEW is checked as it is produced: the Brimvale format by the SHA-256 in its header, the zstd
/// format by the frames' checksums where present; a throw may come after some output, which the
/// caller must then discard. A patch that would make more than `max_size` bytes is refused with
/// Problem::too_large before its output passes that size (the Brimvale format, whose header
/// declares the size, before any output).
///
/// Whatever the patch's bytes, the work is linear in the sizes of OLD, the patch and NEW, and the
/// memory is bounded by the zstd windows (1 MiB per stream of the Brimvale format, at most 128 MiB
/// for the zstd format), not by the sizes of OLD or NEW; pages of OLD mapped into memory count
/// besides (OLD is mapped whole for the zstd format, and for the Brimvale format when its records
/// jump about OLD more than a block cache can serve).
void apply(Input& old, Input& patch, const Sink& sink, std::uint64_t max_size = no_size_limit);

/// Applies a patch held in memory: the entry point for fuzzing.
void apply(std::string_view old, std::string_view patch, const Sink& sink,
           std::uint64_t max_size = no_size_limit);

/// Size and SHA-256 (32 raw bytes) of what a patch produces.
struct Output {
    std::uint64_t size = 0;
    std::string sha256;
};
Output apply_to_digest(std::string_view old, std::string_view patch,
                       std::uint64_t max_size = no_size_limit);

} // namespace brimvale::patch
