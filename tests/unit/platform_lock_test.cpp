// The contract of cross-process locks (core/platform/lock.hpp), the same on every system.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/platform/lock.hpp"
#include "support/platform_reason.hpp"
#include "support/temp_dir.hpp"

namespace brimvale::platform {
namespace {

using test::TempDir;

TEST(PlatformLock, IsHeldAgainstASecondHolderUntilReleased) {
    TempDir dir;
    auto first = FileLock::try_acquire(dir / "lock");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->is_held());
    const auto second = FileLock::try_acquire(dir / "lock");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().reason, Reason::in_use);
    EXPECT_EQ(second.error().path, dir / "lock");
    *first = FileLock();
    EXPECT_TRUE(FileLock::try_acquire(dir / "lock"));
}

// A lock file that cannot be opened is an error of its own, never a lock nobody holds.
TEST(PlatformLock, AFileThatCannotBeOpenedIsAnError) {
    TempDir dir;
    const auto absent = FileLock::try_acquire(dir / "absent" / "lock");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().reason, Reason::not_found);

    std::filesystem::create_directory(dir / "a folder");
    const auto folder = FileLock::try_acquire(dir / "a folder");
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().reason, Reason::in_use);
    EXPECT_EQ(folder.error().path, dir / "a folder");
}

} // namespace
} // namespace brimvale::platform
