// The contract of volumes (core/platform/volume.hpp, disk_space.hpp): free space and which
// object a path reaches.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/platform/disk_space.hpp"
#include "core/platform/volume.hpp"
#include "support/platform_reason.hpp"
#include "support/temp_dir.hpp"

namespace brimvale::platform {
namespace {

TEST(PlatformVolume, DirectoriesAreKnownByIdentityNotByName) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "a" / "b");
    test::write_file(dir / "file", "x");
    const auto a = directory_id(dir / "a", false);
    ASSERT_TRUE(a);
    EXPECT_EQ(directory_id(dir / "a" / "b" / "..", true).value_or(FileId{}), *a);
    EXPECT_NE(directory_id(dir / "a" / "b", true).value_or(FileId{}), *a);
    EXPECT_EQ(test::failure_reason(directory_id(dir / "file", true)), Reason::not_directory);
    EXPECT_EQ(test::failure_reason(directory_id(dir / "absent", true)), Reason::not_found);
#ifndef _WIN32
    // A link to a directory is that directory only when links are followed.
    std::filesystem::create_directory_symlink(dir / "a", dir / "link");
    EXPECT_EQ(directory_id(dir / "link", true).value_or(FileId{}), *a);
    EXPECT_EQ(test::failure_reason(directory_id(dir / "link", false)), Reason::not_directory);
#endif
}

TEST(PlatformVolume, FreeSpaceAndFileSystems) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "a");
    EXPECT_GT(free_space(dir.path()).value_or(0), 0u);
    const auto here = file_system_id(dir.path());
    ASSERT_TRUE(here);
    EXPECT_EQ(file_system_id(dir / "a").value_or(*here + 1), *here);
    EXPECT_EQ(test::failure_reason(file_system_id(dir / "absent")), Reason::not_found);
    // A folder not made yet is answered for the nearest folder that exists.
    EXPECT_GT(free_space(dir / "absent" / "deeper").value_or(0), 0u);
}

} // namespace
} // namespace brimvale::platform
