/*
 * Streams a file from its current position to its end through one heap buffer of piece_size bytes,
 * feeding each piece to a SHA-256 digest and, when a destination is given, writing that same piece
 * there. hash_pass and copy_pass both hand off to the shared loop and differ only in whether a
 * destination file is passed.
 */
#include "core/update/file_pass.hpp"

#include <memory>
#include <optional>
#include <stdexcept>

#include "core/model/digest.hpp"
#include "core/model/error.hpp"
#include "core/model/text.hpp"

namespace brimvale {

namespace {

constexpr std::size_t piece_size = 1024 * 1024;

std::string pass(platform::File& from, const std::filesystem::path& from_shown, platform::File* to,
                 const std::filesystem::path& to_shown, const CancelToken& cancel,
                 const PassProgress& progress) {
    // The digest is held in an optional so that a failure to construct it surfaces as an Io error
    // naming the file rather than a bare runtime_error.
    std::optional<Sha256> digest;
    try {
        digest.emplace();
    } catch (const std::runtime_error&) {
        throw LauncherError::io(display_text(from_shown), "cannot start SHA-256");
    }
    from.advise(platform::Access::sequential);
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[piece_size]);
    std::uint64_t passed = 0;
    for (;;) {
        // Checked before every read, so a raised flag stops the pass within one piece; bytes
        // already written to `to` stay there.
        if (cancel.load()) {
            throw LauncherError::message("cancelled");
        }
        const auto got = from.read(buffer.get(), piece_size);
        if (!got) {
            throw LauncherError::io(from_shown, got.error().code);
        }
        // A read of zero bytes ends the pass, so an empty file yields the digest of no input.
        if (*got == 0) {
            break;
        }
        digest->update(buffer.get(), *got);
        if (to != nullptr) {
            if (const auto written = to->write_all(buffer.get(), *got); !written) {
                throw LauncherError::io(to_shown, written.error().code);
            }
        }
        // Progress is cumulative: a 2.5 MiB file reports 1048576, 2097152, then 2621440.
        passed += *got;
        if (progress) {
            progress(passed);
        }
    }
    return digest->finish_hex();
}

} // namespace

std::string hash_pass(platform::File& file, const std::filesystem::path& shown_as,
                      const CancelToken& cancel, const PassProgress& progress) {
    return pass(file, shown_as, nullptr, {}, cancel, progress);
}

std::string copy_pass(platform::File& from, const std::filesystem::path& from_shown,
                      platform::File& to, const std::filesystem::path& to_shown,
                      const CancelToken& cancel, const PassProgress& progress) {
    return pass(from, from_shown, &to, to_shown, cancel, progress);
}

} // namespace brimvale
