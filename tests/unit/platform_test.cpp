#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

#include "core/platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

using test::TempDir;

TEST(Platform, ReadFileRefusesMoreThanItsLimit) {
    TempDir dir;
    test::write_file(dir / "ten", "0123456789");
    EXPECT_EQ(platform::read_file(dir / "ten", 10), "0123456789");
    EXPECT_EQ(platform::read_file(dir / "ten", 9), std::nullopt);
    EXPECT_EQ(platform::read_file(dir / "ten"), "0123456789");
    // A device without a size is stopped at the limit while it is read.
    EXPECT_EQ(platform::read_file("/dev/zero", 100000), std::nullopt);
}

TEST(Platform, StartDetachedRunsInItsOwnSessionAndDirectory) {
    TempDir dir;
    const auto out = dir / "seen";
    const auto pid = platform::start_detached(
        "/bin/sh",
        {"-c", "echo \"$(pwd) $1 $(ps -o sid= -p $$ | tr -d ' ')\" > seen.tmp && mv seen.tmp seen",
         "sh", "two words"},
        dir.path());
    for (int i = 0; i < 200 && !std::filesystem::exists(out); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The process leads its own session: its session id is its own pid.
    EXPECT_EQ(test::read_file(out),
              dir.path().string() + " two words " + std::to_string(pid) + "\n");
}

TEST(Platform, StartDetachedReportsAProgramThatCannotStart) {
    TempDir dir;
    try {
        platform::start_detached(dir / "missing", {}, dir.path());
        FAIL() << "started a missing program";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    test::write_file(dir / "not-a-program", "data");
    EXPECT_THROW(platform::start_detached(dir / "not-a-program", {}, dir.path()),
                 std::system_error);
}

TEST(Platform, MakeExecutableCopiesReadBitsToExecuteBits) {
    TempDir dir;
    const auto file = dir / "game";
    test::write_file(file, "#!/bin/sh\n");
    ::chmod(file.c_str(), 0640);
    EXPECT_FALSE(platform::make_executable(file));
    struct stat info {};
    ::stat(file.c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0750u);
}

TEST(Platform, WriteFileReplacesContent) {
    TempDir dir;
    EXPECT_FALSE(platform::write_file(dir / "f", "longer text", true));
    EXPECT_FALSE(platform::write_file(dir / "f", "short", false));
    EXPECT_EQ(test::read_file(dir / "f"), "short");
    EXPECT_TRUE(platform::write_file(dir / "missing" / "f", "x", false));
}

} // namespace
} // namespace brimvale
