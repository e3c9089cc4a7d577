#include "storage.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "core/model/digest.hpp"
#include "core/model/text.hpp"
#include "failure.hpp"

namespace brimvale::dist {

namespace {

constexpr std::size_t block_size = 1 << 20;

Failure io_failure(std::string_view what, const std::filesystem::path& path,
                   const std::error_code& ec) {
    return Failure(std::string(what) + " " + display_text(path) + ": " + system_text(ec));
}

// Reads up to `size` bytes; 0 at the end of the file.
std::size_t read_some(platform::File& file, const std::filesystem::path& path, char* buffer,
                      std::size_t size) {
    std::size_t got = 0;
    if (const std::error_code ec = file.read(buffer, size, got)) {
        throw io_failure("cannot read", path, ec);
    }
    return got;
}

} // namespace

std::string system_text(const std::error_code& ec) {
    return platform::error_message(ec);
}

MappedFile MappedFile::open(const std::filesystem::path& path) {
    std::error_code ec;
    const platform::File file = platform::File::open_regular(path, ec);
    if (ec == platform::not_regular_file_error()) {
        throw Failure("cannot read " + display_text(path) + ": not a regular file");
    }
    if (ec) {
        throw io_failure("cannot read", path, ec);
    }
    platform::MappedFile mapping = platform::MappedFile::map(file, ec);
    if (ec) {
        throw io_failure("cannot map", path, ec);
    }
    mapping.advise(platform::Access::sequential);
    return MappedFile(std::move(mapping));
}

PendingFile PendingFile::create(const std::filesystem::path& target) {
    // A dot name keeps the temporary out of the way of anyone listing the tree; its random part
    // makes it unique, so two publishers never write into each other's temporary.
    std::error_code ec;
    platform::PendingFile file = platform::PendingFile::create(target, "tmp", ec);
    if (ec) {
        throw io_failure("cannot create a file beside", target, ec);
    }
    return PendingFile(target, std::move(file));
}

void PendingFile::fail(const std::error_code& ec) const {
    throw io_failure("cannot write", target_, ec);
}

void PendingFile::write(std::string_view bytes) {
    if (const std::error_code ec = file_.write(bytes.data(), bytes.size())) {
        fail(ec);
    }
}

void PendingFile::commit() {
    // The tree is served as it is, so its files are readable by the web server's user. The data
    // reaches the disk before the rename, so a crash never leaves a published name holding a
    // short or empty file.
    std::error_code ec = file_.make_readable_by_all();
    if (!ec) {
        ec = file_.commit(true, platform::PendingFile::Existing::replace);
    }
    if (ec) {
        fail(ec);
    }
}

void write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    PendingFile file = PendingFile::create(target);
    file.write(bytes);
    file.commit();
}

std::string copy_file_hashed(const std::filesystem::path& source,
                             const std::filesystem::path& target) {
    std::error_code ec;
    platform::File in = platform::File::open_for_reading(source, ec);
    if (ec) {
        throw io_failure("cannot read", source, ec);
    }
    PendingFile out = PendingFile::create(target);
    Sha256 digest;
    std::vector<char> buffer(block_size);
    for (;;) {
        const std::size_t got = read_some(in, source, buffer.data(), buffer.size());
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
    std::error_code ec;
    platform::File file = platform::File::open_for_reading(path, ec);
    if (ec) {
        if (platform::is_missing(ec)) {
            return std::nullopt;
        }
        throw io_failure("cannot read", path, ec);
    }
    std::string content;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const std::size_t got = read_some(file, path, buffer.data(), buffer.size());
        if (got == 0) {
            return content;
        }
        if (content.size() + got > limit) {
            throw Failure("cannot read " + display_text(path) + ": larger than " +
                          std::to_string(limit) + " bytes");
        }
        content.append(buffer.data(), got);
    }
}

void make_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        throw Failure("cannot create the directory " + display_text(dir) + ": " + ec.message());
    }
}

void sync_directory(const std::filesystem::path& dir) {
    if (const std::error_code ec = platform::sync_directory(dir)) {
        throw io_failure("cannot flush the directory", dir, ec);
    }
}

} // namespace brimvale::dist
