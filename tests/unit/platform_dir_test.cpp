// The contract of directories that nothing leaves (core/platform/dir.hpp), the same on every
// system; rows that differ by system say so. Links the test makes itself are POSIX: Wine cannot
// make them, and tests/windows checks reparse points there with a link a fixture makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/platform/dir.hpp"
#include "core/platform/files.hpp"
#include "core/platform/text.hpp"
#include "core/platform/volume.hpp"
#include "support/platform_reason.hpp"
#include "support/temp_dir.hpp"

namespace brimvale::platform {
namespace {

using test::TempDir;

Dir open_dir(const std::filesystem::path& path) {
    auto dir = Dir::open(path);
    EXPECT_TRUE(dir) << dir.error().message();
    return dir ? std::move(*dir) : Dir();
}

TEST(PlatformDir, WorksOnlyBelowItself) {
    TempDir temporary;
    const Dir dir = open_dir(temporary.path());

    EXPECT_TRUE(dir.make_dirs("a/b"));
    auto created = dir.create_new("a/b/file");
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->write_all("12345", 5));
    EXPECT_TRUE(created->close());
    const auto info = dir.stat("a/b/file");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, EntryType::regular);
    EXPECT_EQ(info->size, 5u);
    EXPECT_GT(info->mtime, 0);
    EXPECT_EQ(dir.stat("a").value_or(EntryInfo{}).type, EntryType::directory);
    EXPECT_EQ(dir.stat("").value_or(EntryInfo{}).type, EntryType::directory);
    EXPECT_EQ(dir.stat("a/absent").value_or(EntryInfo{EntryType::other}).type, EntryType::missing);
    EXPECT_EQ(dir.stat("absent/below").value_or(EntryInfo{EntryType::other}).type,
              EntryType::missing);

    // A new file replaces a leftover of its name; a replacement leaves no temporary.
    test::write_file(temporary / "a" / "leftover", "old");
    auto fresh = dir.create_new("a/leftover");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->close());
    EXPECT_EQ(test::read_file(temporary / "a" / "leftover"), "");
    EXPECT_TRUE(dir.replace_file("a/state", "a/state.tmp", "saved"));
    EXPECT_EQ(test::read_file(temporary / "a" / "state"), "saved");
    auto names = dir.list("a");
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"b", "leftover", "state"}));

    EXPECT_TRUE(dir.rename("a/state", "a/b/file"));
    EXPECT_EQ(test::read_file(temporary / "a" / "b" / "file"), "saved");
    EXPECT_TRUE(dir.remove_file("a/b/file"));
    EXPECT_TRUE(dir.remove_file("a/b/file")); // an absent entry is no error
    EXPECT_TRUE(dir.remove_dir("a/b"));
    const auto not_empty = dir.remove_dir("a");
    EXPECT_FALSE(not_empty);

    // Paths that could step out, and names no directory holds, are refused.
    for (const char* rel : {"../x", "a/../../x", "/etc/passwd"}) {
        SCOPED_TRACE(rel);
        const auto refused = dir.open_regular(rel);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().reason, Reason::invalid);
        EXPECT_EQ(test::failure_reason(dir.make_dirs(rel)), Reason::invalid);
    }
    auto text = temporary.path().native();
    text.push_back('\0');
    text.push_back('x');
    const auto with_nul = Dir::open(text);
    ASSERT_FALSE(with_nul);
    EXPECT_EQ(with_nul.error().reason, Reason::invalid);
    EXPECT_EQ(test::failure_reason(Dir::open(temporary / "absent")), Reason::not_found);

    std::filesystem::create_directories(temporary / "tree" / "empty" / "deeper");
    test::write_file(temporary / "tree" / "kept" / "file", "x");
    EXPECT_FALSE(dir.prune_empty("tree", true));
    EXPECT_FALSE(std::filesystem::exists(temporary / "tree" / "empty"));
    EXPECT_TRUE(std::filesystem::exists(temporary / "tree" / "kept" / "file"));
    EXPECT_TRUE(dir.remove_tree("tree"));
    EXPECT_TRUE(dir.remove_tree("tree")); // an absent tree is no error
    EXPECT_FALSE(std::filesystem::exists(temporary / "tree"));
}

// Windows limits classic paths to 260 characters; the "\\?\" form passes it.
TEST(PlatformDir, DeepTreesPassTheClassicPathLimit) {
    TempDir dir;
    std::filesystem::path deep;
    for (int i = 0; i < 12; ++i) {
        deep /= std::string(40, static_cast<char>('a' + i));
    }
    const Dir opened = open_dir(dir.path());
    ASSERT_TRUE(opened.make_dirs(deep));
    auto file = opened.create_new(deep / "data.bin");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all("12345", 5));
    ASSERT_TRUE(file->close());
    EXPECT_GT(path_to_utf8(dir / deep / "data.bin").size(), 500U);
    const auto info = opened.stat(deep / "data.bin");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, EntryType::regular);
    EXPECT_EQ(info->size, 5U);
    EXPECT_EQ(file_metadata(dir / deep / "data.bin").value_or(FileMetadata{}).size, 5U);
    EXPECT_EQ(read_file(dir / deep / "data.bin").value_or(""), "12345");
    EXPECT_TRUE(opened.flush_to_disk({deep / "data.bin"}));
    EXPECT_TRUE(opened.remove_tree(deep.begin()->native()));
    const auto names = opened.list({});
    ASSERT_TRUE(names);
    EXPECT_TRUE(names->empty());
}

TEST(PlatformDir, LocksItsFileAgainstASecondHolder) {
    TempDir temporary;
    const Dir dir = open_dir(temporary.path());
    auto first = dir.lock(".lock");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->is_held());
    const auto second = dir.lock(".lock");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().reason, Reason::in_use);
    EXPECT_EQ(second.error().path, ".lock");
    *first = FileLock();
    EXPECT_TRUE(dir.lock(".lock"));
    EXPECT_EQ(test::failure_reason(dir.lock("absent/.lock")), Reason::not_found);
}

#ifndef _WIN32
TEST(PlatformDir, NothingBelowTheDirectoryIsReachedThroughALink) {
    TempDir dir;
    test::write_file(dir / "outside" / "x", "outside");
    const auto root = dir / "root";
    test::write_file(root / "a" / "file", "inside");
    std::filesystem::create_directory_symlink(dir / "outside", root / "linked");
    std::filesystem::create_symlink(dir / "outside" / "x", root / "a" / "link");
    ASSERT_EQ(::mkfifo((root / "a" / "fifo").c_str(), 0644), 0);
    const Dir handle = open_dir(root);
    using Type = EntryType;
    constexpr Reason none = Reason::other; // no error
    struct Case {
        std::string rel;
        Type stat_type;
        Reason stat_error; // of stat: links on the way are errors, a link at the end is not
        Reason open_error; // of open_regular
    };
    const Case cases[] = {
        {"a/file", Type::regular, none, none},
        {"a", Type::directory, none, Reason::not_regular},
        {"a/link", Type::symlink, none, Reason::is_link},
        {"a/fifo", Type::other, none, Reason::not_regular},
        {"a/missing", Type::missing, none, Reason::not_found},
        {"linked/x", Type::missing, Reason::is_link, Reason::is_link},
        {"a/file/below", Type::missing, Reason::not_directory, Reason::not_directory},
        {"../outside/x", Type::missing, Reason::invalid, Reason::invalid},
    };
    // A cursor that keeps folders open answers as the directory itself, errors included.
    FolderCursor cursor(handle);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        const auto info = handle.stat(c.rel);
        EXPECT_EQ(info.has_value(), c.stat_error == none);
        EXPECT_EQ(info ? info->type : Type::missing, c.stat_type);
        if (!info) {
            EXPECT_EQ(info.error().reason, c.stat_error);
        }
        const auto seen_by_cursor = cursor.stat(c.rel);
        EXPECT_EQ(seen_by_cursor.has_value(), info.has_value());
        EXPECT_EQ(seen_by_cursor ? seen_by_cursor->type : Type::missing, c.stat_type);
        if (!seen_by_cursor && !info) {
            EXPECT_EQ(seen_by_cursor.error().reason, info.error().reason);
            EXPECT_EQ(seen_by_cursor.error().path, info.error().path);
        }
        const auto file = handle.open_regular(c.rel);
        EXPECT_EQ(file.has_value(), c.open_error == none);
        if (!file) {
            EXPECT_EQ(file.error().reason, c.open_error);
        }
    }
    // The cursor looks into the folder it opened, never through a link that took its place.
    FolderCursor holding(handle);
    ASSERT_EQ(holding.stat("a/file").value_or(EntryInfo{}).type, Type::regular);
    std::filesystem::rename(root / "a", root / "a-moved");
    std::filesystem::create_directory_symlink(dir / "outside", root / "a");
    EXPECT_EQ(holding.stat("a/x").value_or(EntryInfo{Type::other}).type, Type::missing);
    std::filesystem::remove(root / "a");
    std::filesystem::rename(root / "a-moved", root / "a");

    // A link on the way is named where it stands.
    const auto seen = handle.stat("linked/x");
    const auto made = handle.make_dirs("linked/new");
    const auto below_a_file = handle.make_dirs("a/file/new");
    ASSERT_FALSE(seen);
    ASSERT_FALSE(made);
    ASSERT_FALSE(below_a_file);
    EXPECT_EQ(seen.error().path, "linked");
    EXPECT_EQ(made.error().path, "linked");
    EXPECT_EQ(below_a_file.error().code, std::errc::not_a_directory);
    EXPECT_FALSE(std::filesystem::exists(dir / "outside" / "new"));

    // A new file replaces a link of its name instead of writing through it; a tree goes without
    // following the links in it.
    auto created = handle.create_new("a/link");
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->write_all("new", 3));
    EXPECT_TRUE(created->close());
    EXPECT_EQ(test::read_file(root / "a" / "link"), "new");
    EXPECT_TRUE(handle.remove_tree("linked"));
    EXPECT_TRUE(handle.remove_tree("a"));
    EXPECT_EQ(test::read_file(dir / "outside" / "x"), "outside");
    EXPECT_TRUE(std::filesystem::is_empty(root));
}

TEST(PlatformDir, ALinkPlantedAtTheLockFileIsNoLockFile) {
    TempDir dir;
    test::write_file(dir / "outside", "outside");
    std::filesystem::create_directories(dir / "root");
    std::filesystem::create_symlink(dir / "outside", dir / "root" / ".lock");
    const Dir handle = open_dir(dir / "root");
    EXPECT_TRUE(handle.lock(".lock"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "root" / ".lock"));
    EXPECT_EQ(test::read_file(dir / "outside"), "outside");
}

// A folder on another file system than the test's own, when the machine has one (/dev/shm).
std::filesystem::path foreign_folder() {
    std::string pattern = "/dev/shm/brimvale-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    return pattern;
}

TEST(PlatformDir, LinkInGivesACacheFileASecondNameBelowTheDirectory) {
    TempDir dir;
    test::write_file(dir / "cache" / "d.part", "verified");
    std::filesystem::create_symlink(dir / "cache" / "d.part", dir / "cache" / "link.part");
    const auto root = dir / "root";
    test::write_file(root / "a" / "t.tmp", "leftover");
    std::filesystem::create_directory_symlink(dir / "cache", root / "linked");
    const Dir handle = open_dir(root);

    // A leftover of the name is replaced; both names then reach the same bytes.
    EXPECT_TRUE(handle.link_in(dir / "cache" / "d.part", "a/t.tmp"));
    EXPECT_EQ(test::read_file(root / "a" / "t.tmp"), "verified");
    struct stat linked {};
    ASSERT_EQ(::stat((root / "a" / "t.tmp").c_str(), &linked), 0);
    EXPECT_EQ(linked.st_nlink, 2u);
    EXPECT_TRUE(handle.flush_to_disk({"a/t.tmp"}));

    // A link at the source is linked itself, so opening the new name refuses it; a link on the
    // way to the new name is refused.
    EXPECT_TRUE(handle.link_in(dir / "cache" / "link.part", "a/l.tmp"));
    const auto refused = handle.open_regular("a/l.tmp");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, Reason::is_link);
    EXPECT_EQ(test::failure_reason(handle.link_in(dir / "cache" / "d.part", "linked/x")),
              Reason::is_link);
    EXPECT_FALSE(std::filesystem::exists(dir / "cache" / "x"));
    const auto missing = handle.link_in(dir / "cache" / "missing", "a/m.tmp");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
    EXPECT_EQ(missing.error().reason, Reason::not_found);

    // Another file system cannot hold a second name of the file: that is its own reason.
    const auto foreign = foreign_folder();
    if (foreign.empty() ||
        file_system_id(foreign).value_or(0) == file_system_id(dir.path()).value_or(0)) {
        std::error_code ignored;
        std::filesystem::remove_all(foreign, ignored);
        GTEST_SKIP() << "no second file system here: the link across file systems is not tried";
    }
    test::write_file(foreign / "d.part", "verified");
    const auto across = handle.link_in(foreign / "d.part", "a/x.tmp");
    std::filesystem::remove_all(foreign);
    ASSERT_FALSE(across);
    EXPECT_EQ(across.error().reason, Reason::cross_device);
}
#endif

} // namespace
} // namespace brimvale::platform
