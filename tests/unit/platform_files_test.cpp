// The contract of the files topic of the platform layer (core/platform/files.hpp), the same on
// every system; rows that differ by system say so.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/platform/files.hpp"
#include "support/platform_reason.hpp"
#include "support/temp_dir.hpp"

namespace brimvale::platform {
namespace {

using test::TempDir;

// The limit is inclusive. A ten-byte file reads whole with a limit of 10. With a limit of 9 the
// call fails as too_large instead of returning the first nine bytes. The one-argument call shows
// that the default limit admits these ten bytes.
TEST(PlatformFiles, ReadFileRefusesMoreThanItsLimit) {
    TempDir dir;
    test::write_file(dir / "ten", "0123456789");
    const auto whole = read_file(dir / "ten", 10);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, "0123456789");
    const auto cut = read_file(dir / "ten", 9);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().reason, Reason::too_large);
    EXPECT_EQ(read_file(dir / "ten").value_or(""), "0123456789");
    // failure_reason reduces a failed result to its Reason, so a file that is not there is checked
    // as not_found without unpacking the error.
    EXPECT_EQ(test::failure_reason(read_file(dir / "absent")), Reason::not_found);
#ifndef _WIN32
    // A device without a size is stopped at the limit while it is read.
    const auto endless = read_file("/dev/zero", 100000);
    // /dev/zero never ends. The only way this read can return is by counting bytes as they arrive
    // and stopping at 100000.
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().reason, Reason::too_large);
#endif
}

// The two calls differ in their third argument. Either way the second, shorter write leaves
// exactly "short", so no tail of "longer text" survives.
TEST(PlatformFiles, WriteFileReplacesContent) {
    TempDir dir;
    EXPECT_TRUE(write_file(dir / "f", "longer text", true));
    EXPECT_TRUE(write_file(dir / "f", "short", false));
    EXPECT_EQ(test::read_file(dir / "f"), "short");
    // A missing parent folder is not created. The error carries the full target path, not the
    // folder that is missing.
    const auto missing = write_file(dir / "missing" / "f", "x", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().reason, Reason::not_found);
    EXPECT_EQ(missing.error().path, dir / "missing" / "f");
}

// The error path tells which of the two steps failed: writing the temporary that
// replacement_temporary names, or renaming it over the target. After a success the temporary is
// gone.
TEST(PlatformFiles, ReplaceFileNamesTheStepThatFailed) {
    TempDir dir;
    EXPECT_TRUE(replace_file(dir / "f", "old"));
    EXPECT_TRUE(replace_file(dir / "f", "new"));
    EXPECT_EQ(test::read_file(dir / "f"), "new");
    EXPECT_FALSE(std::filesystem::exists(replacement_temporary(dir / "f")));

    // Writing the temporary failed: the error names the temporary.
    const auto unwritable = replace_file(dir / "missing" / "f", "x");
    ASSERT_FALSE(unwritable);
    // The temporary sits in the same missing folder as the target, so writing it fails first and
    // the target step is never reached.
    EXPECT_EQ(unwritable.error().path, replacement_temporary(dir / "missing" / "f"));

    // Renaming it over the target failed: the error names the target.
    std::filesystem::create_directory(dir / "a directory");
    // The temporary can be written in dir, but renaming a file over a directory fails, so the
    // error points at the directory.
    const auto unrenamable = replace_file(dir / "a directory", "x");
    ASSERT_FALSE(unrenamable);
    EXPECT_EQ(unrenamable.error().path, dir / "a directory");
#ifdef _WIN32
    // Windows reports its own error 5 in the system category, and the reason maps it to
    // access_denied. POSIX reports EISDIR, compared through std::errc.
    EXPECT_EQ(unrenamable.error().code, std::error_code(5, std::system_category()));
    EXPECT_EQ(unrenamable.error().reason, Reason::access_denied);
#else
    EXPECT_EQ(unrenamable.error().code, std::errc::is_a_directory);
    EXPECT_EQ(unrenamable.error().reason, Reason::is_directory);
#endif
}

// Each call to the lambda opens, writes and closes, so the next open sees the bytes on disk.
// Truncate turns "first version" into "0123", then append adds "456789", giving the ten bytes
// checked.
TEST(PlatformFiles, WritesTruncatingOrAppendingAndReadsAtAnOffset) {
    TempDir dir;
    const auto path = dir / "f";
    using Existing = File::Existing;
    const auto write = [&](Existing existing, std::string_view bytes) {
        auto file = File::open_for_writing(path, existing);
        ASSERT_TRUE(file);
        EXPECT_TRUE(file->write_all(bytes.data(), bytes.size()));
        EXPECT_TRUE(file->close());
        // A closed File reports itself not open.
        EXPECT_FALSE(file->is_open());
    };
    write(Existing::truncate, "first version");
    write(Existing::truncate, "0123");
    write(Existing::append, "456789");
    EXPECT_EQ(test::read_file(path), "0123456789");

    auto file = File::open_for_reading(path);
    ASSERT_TRUE(file);
    file->advise(Access::random);
    EXPECT_EQ(file->size().value_or(0), 10u);
    char buffer[8] = {};
    // Asking for 8 bytes at offset 6 of a 10-byte file yields 4. The view therefore uses the
    // returned count, not sizeof buffer.
    auto got = file->read_at(6, buffer, sizeof buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string_view(buffer, *got), "6789");
    // Offsets at the end (10) and far beyond it (2^63) both read 0 bytes rather than failing.
    // value_or(99) makes any failure show up as 99.
    EXPECT_EQ(file->read_at(10, buffer, sizeof buffer).value_or(99), 0u);
    EXPECT_EQ(file->read_at(std::uint64_t{1} << 63, buffer, sizeof buffer).value_or(99), 0u);
    // A positional read leaves the position where it was.
    got = file->read(buffer, 4);
    ASSERT_TRUE(got);
    // Reading "0123" shows that the sequential position is still 0 after the read_at calls.
    EXPECT_EQ(std::string_view(buffer, *got), "0123");

    // Like write_file, opening for writing does not create missing folders.
    const auto missing = File::open_for_writing(dir / "missing" / "f", Existing::truncate);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
    EXPECT_EQ(missing.error().reason, Reason::not_found);
}

// The 3 MiB source is compared byte for byte with the copy. On failure, the error names the source
// path, not the output file that is already open.
TEST(PlatformFiles, CopyFromNamesTheSideThatFailed) {
    TempDir dir;
    test::write_file(dir / "source", std::string(3 * 1024 * 1024, 'x'));
    auto out = File::open_for_writing(dir / "copy", File::Existing::truncate);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->copy_from(dir / "source"));
    EXPECT_TRUE(out->close());
    EXPECT_EQ(test::read_file(dir / "copy"), test::read_file(dir / "source"));

    auto again = File::open_for_writing(dir / "again", File::Existing::truncate);
    ASSERT_TRUE(again);
    const auto missing = again->copy_from(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().reason, Reason::not_found);
    EXPECT_EQ(missing.error().path, dir / "absent");
}

// On POSIX the new file gets mode 0600. Every existing name is refused with file_exists, even a
// dangling symlink, and the link's target is not created.
TEST(PlatformFiles, CreatePrivateRefusesAnyExistingName) {
    TempDir dir;
    auto file = File::create_private(dir / "secret");
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->write_all("key\n", 4));
    ASSERT_TRUE(file->close());
    EXPECT_EQ(test::read_file(dir / "secret"), "key\n");

    std::vector<const char*> names = {"secret"};
#ifndef _WIN32
    EXPECT_EQ(std::filesystem::status(dir / "secret").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A link leading nowhere is refused as well, and nothing is made where it points.
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    names.push_back("dangling");
#endif
    for (const char* name : names) {
        const auto refused = File::create_private(dir / name);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().code, std::errc::file_exists) << name;
        EXPECT_EQ(refused.error().reason, Reason::exists) << name;
    }
    // Refused calls leave the first file's content untouched.
    EXPECT_EQ(test::read_file(dir / "secret"), "key\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

// The size is the byte count written (5), and mtime is positive. Syncing an absent file fails as
// not_found, while syncing the temporary folder succeeds.
TEST(PlatformFiles, MetadataAndFlushes) {
    TempDir dir;
    test::write_file(dir / "f", "12345");
    const auto metadata = file_metadata(dir / "f");
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->size, 5u);
    EXPECT_GT(metadata->mtime, 0);
    EXPECT_EQ(test::failure_reason(file_metadata(dir / "absent")), Reason::not_found);
    EXPECT_TRUE(sync_file(dir / "f"));
    EXPECT_EQ(test::failure_reason(sync_file(dir / "absent")), Reason::not_found);
    EXPECT_TRUE(sync_directory(dir.path()));
}

// Each read bit is copied into the execute bit of the same class. For 0640, owner 6 becomes 7,
// group 4 becomes 5 and other stays 0, giving 0750.
TEST(PlatformFiles, MakeExecutableCopiesReadBitsToExecuteBits) {
    TempDir dir;
    const auto file = dir / "game";
    test::write_file(file, "#!/bin/sh\n");
#ifdef _WIN32
    // Any file named .exe runs: there are no bits to set.
    EXPECT_TRUE(make_executable(file));
#else
    ::chmod(file.c_str(), 0640);
    EXPECT_TRUE(make_executable(file));
    struct stat info {};
    ::stat(file.c_str(), &info);
    // The mask 07777 keeps the permission and special bits and drops the file-type bits of
    // st_mode.
    EXPECT_EQ(info.st_mode & 07777, 0750u);

    // The same through an open file.
    ::chmod(file.c_str(), 0604);
    auto opened = File::open_for_reading(file);
    ASSERT_TRUE(opened);
    // The method works on a file opened only for reading. For 0604, owner 6 becomes 7, group stays
    // 0 and other 4 becomes 5, giving 0705.
    EXPECT_TRUE(opened->make_executable());
    ::stat(file.c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0705u);
    EXPECT_EQ(test::failure_reason(make_executable(dir / "absent")), Reason::not_found);
#endif
}

} // namespace
} // namespace brimvale::platform
