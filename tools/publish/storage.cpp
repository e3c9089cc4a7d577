/*
 * Wraps the platform file layer so that every failure becomes a Failure that names the path and
 * carries the system's text. Files are written through a PendingFile, a temporary beside the
 * target that commit() makes world-readable, flushes and renames into place. copy_file_hashed
 * hashes the same blocks it writes, so it never reads the copy back. read_small_file caps what it
 * holds, and regular_file_size answers without throwing.
 */
#include "storage.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "core/model/digest.hpp"
#include "core/model/text.hpp"
#include "core/platform/files.hpp"
#include "failure.hpp"

namespace brimvale::dist {

namespace {

// One MiB: copy_file_hashed streams through a buffer of this size, so its memory stays the same
// whatever the size of the source.
constexpr std::size_t block_size = 1 << 20;

// Messages read "{what} {path}: {system text}", for example "cannot map {path}: ...".
Failure io_failure(std::string_view what, const std::filesystem::path& path,
                   const platform::Error& error) {
    return Failure(std::string(what) + " " + display_text(path) + ": " + system_text(error));
}

// Reads up to `size` bytes; 0 at the end of the file.
std::size_t read_some(platform::File& file, const std::filesystem::path& path, char* buffer,
                      std::size_t size) {
    const auto got = file.read(buffer, size);
    // A failed read throws here, so callers only loop on the count and stop at 0.
    if (!got) {
        throw io_failure("cannot read", path, got.error());
    }
    return *got;
}

} // namespace

std::string system_text(const platform::Error& error) {
    return error.message();
}

MappedFile MappedFile::open(const std::filesystem::path& path) {
    const auto file = platform::File::open_regular(path);
    if (!file) {
        throw io_failure("cannot read", path, file.error());
    }
    auto mapping = platform::MappedFile::map(*file);
    if (!mapping) {
        throw io_failure("cannot map", path, mapping.error());
    }
    // Readers of bytes() walk the mapping front to back, hashing or patching, which is the access
    // this advises.
    mapping->advise(platform::Access::sequential);
    return MappedFile(std::move(*mapping));
}

PendingFile PendingFile::create(const std::filesystem::path& target) {
    // A dot name keeps the temporary out of the way of anyone listing the tree; its random part
    // makes it unique, so two publishers never write into each other's temporary.
    auto file = platform::PendingFile::create(target, "tmp");
    if (!file) {
        throw io_failure("cannot create a file beside", target, file.error());
    }
    return PendingFile(target, std::move(*file));
}

void PendingFile::fail(const platform::Error& error) const {
    throw io_failure("cannot write", target_, error);
}

void PendingFile::write(std::string_view bytes) {
    if (const auto written = file_.write(bytes.data(), bytes.size()); !written) {
        fail(written.error());
    }
}

void PendingFile::commit() {
    // The tree is served as it is, so its files are readable by the web server's user. The data
    // reaches the disk before the rename, so a crash never leaves a published name holding a
    // short or empty file.
    auto committed = file_.make_readable_by_all();
    // If making the file readable fails, the commit is skipped and the temporary stays
    // uncommitted, which the header says is removed.
    if (committed) {
        committed = file_.commit(true, platform::PendingFile::Existing::replace);
    }
    if (!committed) {
        fail(committed.error());
    }
}

void write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    PendingFile file = PendingFile::create(target);
    file.write(bytes);
    file.commit();
}

// The digest is fed the exact blocks that are written, so the hex it returns describes the
// target's content. A throw during the loop leaves `out` uncommitted, and the target is untouched.
std::string copy_file_hashed(const std::filesystem::path& source,
                             const std::filesystem::path& target) {
    auto in = platform::File::open_for_reading(source);
    if (!in) {
        throw io_failure("cannot read", source, in.error());
    }
    PendingFile out = PendingFile::create(target);
    Sha256 digest;
    std::vector<char> buffer(block_size);
    for (;;) {
        const std::size_t got = read_some(*in, source, buffer.data(), buffer.size());
        // An empty source gives an empty target and the SHA-256 of no bytes.
        if (got == 0) {
            break;
        }
        const std::string_view block(buffer.data(), got);
        digest.update(block);
        out.write(block);
    }
    out.commit();
    return digest.finish_hex();
}

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status keeps a symbolic link, even one to a regular file, from counting. Absence, a
    // link and an error all give nothing.
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) {
        return std::nullopt;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        return std::nullopt;
    }
    return size;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
    auto file = platform::File::open_for_reading(path);
    if (!file) {
        // Only absence maps to nothing. Any other failure to open throws, so a caller can tell
        // "not there" from "unreadable".
        if (file.error().reason == platform::Reason::not_found) {
            return std::nullopt;
        }
        throw io_failure("cannot read", path, file.error());
    }
    std::string content;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const std::size_t got = read_some(*file, path, buffer.data(), buffer.size());
        if (got == 0) {
            return content;
        }
        // The limit is checked before appending. With limit 4096, a 5000-byte file fails on its
        // first block, and a file of exactly 4096 bytes passes.
        if (content.size() + got > limit) {
            throw Failure("cannot read " + display_text(path) + ": larger than " +
                          std::to_string(limit) + " bytes");
        }
        content.append(buffer.data(), got);
    }
}

void make_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    // An existing directory is not an error for create_directories.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        throw Failure("cannot create the directory " + display_text(dir) + ": " + ec.message());
    }
}

void sync_directory(const std::filesystem::path& dir) {
    if (const auto synced = platform::sync_directory(dir); !synced) {
        throw io_failure("cannot flush the directory", dir, synced.error());
    }
}

} // namespace brimvale::dist
