/*
 * Checks the platform layer's file, directory and process functions against real files, in a fresh
 * temporary directory for each test. Most calls report failure through a returned error value that
 * is false on success, or through a std::error_code out-parameter, so each test asserts falsiness
 * on the path that should work and compares codes for each refusal. The POSIX-only tests make
 * their own FIFOs, symlinks and mode bits to show that File, PendingFile and the Dir handle refuse
 * non-regular files and never reach a file through a link below the directory. PendingFile writes
 * to a temporary beside its target and touches the target only when committed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

#include "core/platform/platform.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

using test::TempDir;

// The limit is inclusive: the 10-byte file is read at limit 10 and refused at 9 as nullopt rather
// than cut short, and with no limit the whole file comes back.
TEST(Platform, ReadFileRefusesMoreThanItsLimit) {
    TempDir dir;
    test::write_file(dir / "ten", "0123456789");
    EXPECT_EQ(platform::read_file(dir / "ten", 10), "0123456789");
    EXPECT_EQ(platform::read_file(dir / "ten", 9), std::nullopt);
    EXPECT_EQ(platform::read_file(dir / "ten"), "0123456789");
#ifndef _WIN32
    // A device without a size is stopped at the limit while it is read.
    EXPECT_EQ(platform::read_file("/dev/zero", 100000), std::nullopt);
#endif
}

// Sessions, /bin/sh, mode bits, FIFOs and links the test makes itself are POSIX; the Windows
// forms of starting programs, reparse points and private files are in tests/windows.
#ifndef _WIN32
TEST(Platform, StartDetachedRunsInItsOwnSessionAndDirectory) {
    TempDir dir;
    const auto out = dir / "seen";
    // The script writes the working directory, its first argument and its session id to seen.tmp
    // and only then renames it, so the file the test waits for is never half written; "sh" becomes
    // $0 and "two words" arrives as a single $1, so the arguments are not split.
    const auto pid = platform::start_detached(
        "/bin/sh",
        {"-c", "echo \"$(pwd) $1 $(ps -o sid= -p $$ | tr -d ' ')\" > seen.tmp && mv seen.tmp seen",
         "sh", "two words"},
        dir.path());
    // start_detached returns without waiting for the child, so the test polls for the renamed
    // file.
    test::eventually([&] { return std::filesystem::exists(out); });
    // The process leads its own session: its session id is its own pid.
    EXPECT_EQ(test::read_file(out),
              dir.path().string() + " two words " + std::to_string(pid) + "\n");
}

TEST(Platform, StartDetachedReportsAProgramThatCannotStart) {
    TempDir dir;
    // A missing program must reach the caller as a std::system_error carrying ENOENT.
    try {
        platform::start_detached(dir / "missing", {}, dir.path());
        FAIL() << "started a missing program";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    // A file that exists but is not a program is refused as well; only the exception type is
    // checked here.
    test::write_file(dir / "not-a-program", "data");
    EXPECT_THROW(platform::start_detached(dir / "not-a-program", {}, dir.path()),
                 std::system_error);
}

TEST(Platform, MakeExecutableCopiesReadBitsToExecuteBits) {
    TempDir dir;
    const auto file = dir / "game";
    test::write_file(file, "#!/bin/sh\n");
    ::chmod(file.c_str(), 0640);
    // The chmod above sets 0640, rw- r-- ---, so only the owner and group can read, and the
    // expected result adds execute to just those two, giving 0750.
    EXPECT_FALSE(platform::make_executable(file));
    struct stat info {};
    ::stat(file.c_str(), &info);
    // Masking with 07777 drops the file-type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 07777, 0750u);
}
#endif

TEST(Platform, WriteFileReplacesContent) {
    TempDir dir;
    // The shorter second write must leave exactly "short", with no tail of "longer text", and
    // writing below a missing directory returns a true error.
    EXPECT_FALSE(platform::write_file(dir / "f", "longer text", true));
    EXPECT_FALSE(platform::write_file(dir / "f", "short", false));
    EXPECT_EQ(test::read_file(dir / "f"), "short");
    EXPECT_TRUE(platform::write_file(dir / "missing" / "f", "x", false));
}

TEST(Platform, ReplaceFileTellsWhichStepFailed) {
    TempDir dir;
    using Step = platform::ReplaceError::Step;
    // Replacing works on a target that does not exist yet as well as on one that does.
    EXPECT_FALSE(platform::replace_file(dir / "f", "old"));
    EXPECT_FALSE(platform::replace_file(dir / "f", "new"));
    EXPECT_EQ(test::read_file(dir / "f"), "new");
    // After success the temporary that replace_file writes first is gone.
    EXPECT_FALSE(std::filesystem::exists(platform::replacement_temporary(dir / "f")));

    // A missing parent fails while the temporary is written, while a directory at the target gets
    // past the write and fails only at the rename over it.
    EXPECT_EQ(platform::replace_file(dir / "missing" / "f", "x").step, Step::write);
    std::filesystem::create_directory(dir / "a directory");
    const platform::ReplaceError error = platform::replace_file(dir / "a directory", "x");
    EXPECT_EQ(error.step, Step::rename);
#ifdef _WIN32
    EXPECT_EQ(error.code, std::error_code(5, std::system_category())); // ERROR_ACCESS_DENIED
#else
    EXPECT_EQ(error.code, std::errc::is_a_directory);
#endif
}

TEST(PlatformFile, WritesTruncatingOrAppendingAndReadsAtAnOffset) {
    TempDir dir;
    const auto path = dir / "f";
    using Existing = platform::File::Existing;
    // An ASSERT inside this lambda returns only from the lambda. Each call opens, writes and
    // closes, and the File must report itself closed afterwards.
    const auto write = [&](Existing existing, std::string_view bytes) {
        std::error_code ec;
        platform::File file = platform::File::open_for_writing(path, existing, ec);
        ASSERT_FALSE(ec);
        EXPECT_FALSE(file.write_all(bytes.data(), bytes.size()));
        EXPECT_FALSE(file.close());
        EXPECT_FALSE(file.is_open());
    };
    // Truncating "first version" to "0123" and then appending "456789" must give the ten bytes
    // "0123456789", with nothing of the first write left.
    write(Existing::truncate, "first version");
    write(Existing::truncate, "0123");
    write(Existing::append, "456789");
    EXPECT_EQ(test::read_file(path), "0123456789");

    std::error_code ec;
    platform::File file = platform::File::open_for_reading(path, ec);
    ASSERT_FALSE(ec);
    file.advise(platform::Access::random);
    char buffer[8] = {};
    std::size_t got = 0;
    // Eight bytes asked at offset 6 of a 10-byte file give 10 − 6 = 4 bytes and no error; at
    // offset 10, or far past the end at 2^63, they give 0 bytes and still no error.
    EXPECT_FALSE(file.read_at(6, buffer, sizeof buffer, got));
    EXPECT_EQ(std::string_view(buffer, got), "6789");
    EXPECT_FALSE(file.read_at(10, buffer, sizeof buffer, got));
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(file.read_at(std::uint64_t{1} << 63, buffer, sizeof buffer, got));
    EXPECT_EQ(got, 0u);
    // A positional read leaves the position where it was.
    EXPECT_FALSE(file.read(buffer, 4, got));
    EXPECT_EQ(std::string_view(buffer, got), "0123");

    // The returned File is discarded; only the code for a missing parent directory is checked.
    platform::File::open_for_writing(dir / "missing" / "f", Existing::truncate, ec);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

#ifndef _WIN32
TEST(PlatformFile, CreatePrivateMakesAnOwnerOnlyFileAndRefusesAnyExistingName) {
    TempDir dir;
    std::error_code ec;
    // create_private must make the file with owner read and write only, 0600.
    platform::File file = platform::File::create_private(dir / "secret", ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_FALSE(file.write_all("key\n", 4));
    ASSERT_FALSE(file.close());
    EXPECT_EQ(test::read_file(dir / "secret"), "key\n");
    EXPECT_EQ(std::filesystem::status(dir / "secret").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // An existing file, and a link leading nowhere, are refused and left as they are.
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    for (const char* name : {"secret", "dangling"}) {
        const platform::File refused = platform::File::create_private(dir / name, ec);
        EXPECT_EQ(ec, std::errc::file_exists) << name;
        EXPECT_FALSE(refused.is_open()) << name;
    }
    EXPECT_EQ(test::read_file(dir / "secret"), "key\n");
    // The dangling link's target was not created, so create_private did not follow the link.
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(PlatformFile, MapsRegularFilesAndRefusesEverythingElse) {
    TempDir dir;
    test::write_file(dir / "file", "mapped bytes");
    test::write_file(dir / "empty", "");
    std::filesystem::create_directory(dir / "directory");
    // mkfifo is checked because the FIFO case below means nothing if the FIFO was not made.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    std::filesystem::create_symlink(dir / "file", dir / "link");

    const struct {
        const char* name;
        std::string_view bytes;
        std::error_code error;
    } cases[] = {
        {"file", "mapped bytes", {}},
        {"link", "mapped bytes", {}},
        {"empty", "", {}},
        // Refused at once: opening the FIFO does not wait for a writer.
        {"fifo", "", platform::not_regular_file_error()},
        {"directory", "", platform::not_regular_file_error()},
        {"absent", "", std::make_error_code(std::errc::no_such_file_or_directory)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // open_regular follows the link to the file but refuses the FIFO and the directory with
        // not_regular_file_error, and an empty file opens and maps to zero bytes.
        const platform::File file = platform::File::open_regular(dir / c.name, ec);
        EXPECT_EQ(ec, c.error) << ec.message();
        // A File is open exactly when no error was reported, so a refused name never hands back a
        // usable handle.
        EXPECT_EQ(file.is_open(), !ec);
        if (ec) {
            continue;
        }
        const platform::MappedFile mapped = platform::MappedFile::map(file, ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(mapped.bytes(), c.bytes);
    }
    EXPECT_EQ(platform::not_regular_file_error().message(), "not a regular file");
    // is_missing accepts the standard no-such-file code.
    EXPECT_TRUE(platform::is_missing(std::make_error_code(std::errc::no_such_file_or_directory)));
}

TEST(PlatformPendingFile, TakesTheTargetsPlaceOnlyWhenCommitted) {
    using Existing = platform::PendingFile::Existing;
    TempDir dir;
    const auto target = dir / "out";
    // Counts the names in the directory, temporaries included, to show what each step leaves
    // behind.
    const auto entries = [&] {
        return std::distance(std::filesystem::directory_iterator(dir.path()),
                             std::filesystem::directory_iterator());
    };
    const auto pending = [&](std::string_view bytes) {
        std::error_code ec;
        platform::PendingFile file = platform::PendingFile::create(target, "tag", ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(file.temporary().parent_path(), dir.path());
        // The temporary lies in the target's own directory, and its name starts with a dot, the
        // target's name, the tag and a dash.
        EXPECT_EQ(file.temporary().filename().string().rfind(".out.tag-", 0), 0u);
        EXPECT_FALSE(file.write(bytes.data(), bytes.size()));
        return file;
    };

    // Given up before the commit: nothing is left behind.
    { const platform::PendingFile abandoned = pending("abandoned"); }
    EXPECT_EQ(entries(), 0);

    platform::PendingFile first = pending("first");
    // With no target yet, the commit under refuse puts "first" in place.
    EXPECT_FALSE(first.commit(true, Existing::refuse));
    EXPECT_EQ(test::read_file(target), "first");

    // An existing target stays when refused, and the refused temporary goes.
    {
        platform::PendingFile second = pending("second");
        // After the scope ends, the single entry left is out itself.
        EXPECT_EQ(second.commit(false, Existing::refuse), std::errc::file_exists);
    }
    EXPECT_EQ(test::read_file(target), "first");
    EXPECT_EQ(entries(), 1);

    // Replacing takes the permission bits given, here those of an executable.
    test::write_file(dir / "model", "");
    std::filesystem::permissions(dir / "model", std::filesystem::perms(0750));
    std::error_code ec;
    const platform::File model = platform::File::open_regular(dir / "model", ec);
    ASSERT_FALSE(ec);
    platform::PendingFile third = pending("third");
    EXPECT_FALSE(third.copy_permissions_from(model));
    // Replace overwrites the existing target, and the target ends with the model's 0750 rather
    // than the bits of the file it replaced.
    EXPECT_FALSE(third.commit(false, Existing::replace));
    EXPECT_EQ(test::read_file(target), "third");
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0750));

    platform::PendingFile readable = pending("readable");
    // make_readable_by_all gives 0644, read and write for the owner and read for everyone else;
    // the two entries left are out and model.
    EXPECT_FALSE(readable.make_readable_by_all());
    EXPECT_FALSE(readable.commit(true, Existing::replace));
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0644));
    EXPECT_EQ(entries(), 2);

    // Creating below a missing directory fails with a code that is_missing accepts.
    platform::PendingFile::create(dir / "absent" / "out", "tag", ec);
    EXPECT_TRUE(platform::is_missing(ec));
}

TEST(PlatformDir, NothingBelowTheDirectoryIsReachedThroughALink) {
    TempDir dir;
    test::write_file(dir / "outside" / "x", "outside");
    const auto root = dir / "root";
    test::write_file(root / "a" / "file", "inside");
    std::filesystem::create_directory_symlink(dir / "outside", root / "linked");
    std::filesystem::create_symlink(dir / "outside" / "x", root / "a" / "link");
    ASSERT_EQ(::mkfifo((root / "a" / "fifo").c_str(), 0644), 0);
    std::error_code ec;
    // Every query below goes through this handle with a path relative to root.
    const platform::Dir handle = platform::Dir::open(root, ec);
    ASSERT_FALSE(ec);
    using Reason = platform::BeneathError::Reason;
    using Type = platform::EntryType;
    struct Case {
        std::string rel;
        Type stat_type;
        Reason stat_error; // of stat: links on the way are errors, a link at the end is not
        Reason open_error; // of open_regular
    };
    // stat reports the type of the last name without following it, so a/link is a symlink, and
    // only a link earlier in the path is an error; open_regular refuses the link, the directory
    // and the FIFO, and both "..", which leaves root, and a file used as a directory fail as
    // system errors.
    const Case cases[] = {
        {"a/file", Type::regular, Reason::none, Reason::none},
        {"a", Type::directory, Reason::none, Reason::not_regular},
        {"a/link", Type::symlink, Reason::none, Reason::symlink},
        {"a/fifo", Type::other, Reason::none, Reason::not_regular},
        {"a/missing", Type::missing, Reason::none, Reason::system},
        {"linked/x", Type::missing, Reason::symlink, Reason::symlink},
        {"a/file/below", Type::missing, Reason::system, Reason::system},
        {"../outside/x", Type::missing, Reason::system, Reason::system},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        platform::BeneathError error;
        EXPECT_EQ(handle.stat(c.rel, error).type, c.stat_type);
        EXPECT_EQ(error.reason, c.stat_error);
        const platform::File file = handle.open_regular(c.rel, error);
        EXPECT_EQ(error.reason, c.open_error);
        // A File is open exactly when open_regular reports no reason.
        EXPECT_EQ(file.is_open(), c.open_error == Reason::none);
    }
    // A link on the way is named where it stands.
    platform::BeneathError error;
    handle.stat("linked/x", error);
    // `at` holds the path up to the link, here "linked", for both stat and make_dirs.
    EXPECT_EQ(error.at, "linked");
    EXPECT_EQ(handle.make_dirs("linked/new").at, "linked");
    // A regular file in the path fails with not_a_directory, and nothing was made in the directory
    // the link leads to.
    EXPECT_EQ(handle.make_dirs("a/file/new").code, std::errc::not_a_directory);
    EXPECT_FALSE(std::filesystem::exists(dir / "outside" / "new"));

    // A new file replaces a link of its name instead of writing through it; a tree goes without
    // following the links in it.
    platform::File created = handle.create_new("a/link", error);
    // The bytes land in a regular file at a/link, and outside/x still reads "outside" further
    // down.
    ASSERT_FALSE(error);
    EXPECT_FALSE(created.write_all("new", 3));
    EXPECT_FALSE(created.close());
    EXPECT_EQ(test::read_file(root / "a" / "link"), "new");
    EXPECT_FALSE(handle.remove_tree("linked"));
    EXPECT_FALSE(handle.remove_tree("a"));
    EXPECT_EQ(test::read_file(dir / "outside" / "x"), "outside");
    EXPECT_TRUE(std::filesystem::is_empty(root));
}

TEST(PlatformDir, LinkInGivesACacheFileASecondNameBelowTheDirectory) {
    TempDir dir;
    test::write_file(dir / "cache" / "d.part", "verified");
    std::filesystem::create_symlink(dir / "cache" / "d.part", dir / "cache" / "link.part");
    const auto root = dir / "root";
    test::write_file(root / "a" / "t.tmp", "leftover");
    std::filesystem::create_directory_symlink(dir / "cache", root / "linked");
    std::error_code ec;
    const platform::Dir handle = platform::Dir::open(root, ec);
    ASSERT_FALSE(ec);

    // A leftover of the name is replaced; both names then reach the same bytes.
    EXPECT_FALSE(handle.link_in(dir / "cache" / "d.part", "a/t.tmp"));
    EXPECT_EQ(test::read_file(root / "a" / "t.tmp"), "verified");
    struct stat linked {};
    ASSERT_EQ(::stat((root / "a" / "t.tmp").c_str(), &linked), 0);
    EXPECT_EQ(linked.st_nlink, 2u);
    // flush_to_disk takes names relative to the handle and succeeds for the new one.
    EXPECT_FALSE(handle.flush_to_disk({"a/t.tmp"}));

    // A link at the source is linked itself, so opening the new name refuses it; a link on the
    // way to the new name is refused.
    EXPECT_FALSE(handle.link_in(dir / "cache" / "link.part", "a/l.tmp"));
    platform::BeneathError error;
    EXPECT_FALSE(handle.open_regular("a/l.tmp", error).is_open());
    EXPECT_EQ(error.reason, platform::BeneathError::Reason::symlink);
    // Through linked the new name would land in the cache directory; it is refused, and cache/x
    // never appears.
    EXPECT_EQ(handle.link_in(dir / "cache" / "d.part", "linked/x").reason,
              platform::BeneathError::Reason::symlink);
    EXPECT_FALSE(std::filesystem::exists(dir / "cache" / "x"));
    // A missing source is passed on as the plain no-such-file code.
    EXPECT_EQ(handle.link_in(dir / "cache" / "missing", "a/m.tmp").code,
              std::errc::no_such_file_or_directory);
}

#endif

} // namespace
} // namespace brimvale
