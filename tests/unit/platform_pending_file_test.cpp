// The contract of pending files (core/platform/pending_file.hpp), the same on every system; rows
// that differ by system say so.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>

#include "core/platform/files.hpp"
#include "core/platform/pending_file.hpp"
#include "support/platform_reason.hpp"
#include "support/temp_dir.hpp"

namespace brimvale::platform {
namespace {

using test::TempDir;

TEST(PlatformPendingFile, TakesTheTargetsPlaceOnlyWhenCommitted) {
    using Existing = PendingFile::Existing;
    TempDir dir;
    // A name beyond ASCII, which on Windows only the wide API reaches.
    const auto target = dir / std::filesystem::path(u8"n\u00ebw.exe");
    const auto entries = [&] {
        return std::distance(std::filesystem::directory_iterator(dir.path()),
                             std::filesystem::directory_iterator());
    };
    const auto pending = [&](std::string_view bytes) {
        auto file = PendingFile::create(target, "tag");
        EXPECT_TRUE(file) << file.error().message();
        if (!file) {
            return PendingFile();
        }
        EXPECT_EQ(file->temporary().parent_path(), dir.path());
        EXPECT_EQ(file->temporary().filename().native().rfind(
                      std::filesystem::path(u8".n\u00ebw.exe.tag-").native(), 0),
                  0u);
        EXPECT_TRUE(file->write(bytes.data(), bytes.size()));
        return std::move(*file);
    };

    // Given up before the commit: nothing is left behind.
    { const PendingFile abandoned = pending("abandoned"); }
    EXPECT_EQ(entries(), 0);

    PendingFile first = pending("first");
    EXPECT_TRUE(first.commit(true, Existing::refuse));
    EXPECT_EQ(test::read_file(target), "first");

    // An existing target stays when refused, and the refused temporary goes.
    {
        PendingFile second = pending("second");
        const auto refused = second.commit(false, Existing::refuse);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, std::errc::file_exists);
        EXPECT_EQ(refused.error().reason, Reason::exists);
    }
    EXPECT_EQ(test::read_file(target), "first");
    EXPECT_EQ(entries(), 1);

    PendingFile third = pending("third");
    EXPECT_TRUE(third.commit(false, Existing::replace));
    EXPECT_EQ(test::read_file(target), "third");
    EXPECT_EQ(entries(), 1);

    const auto absent = PendingFile::create(dir / "absent" / "out", "tag");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().reason, Reason::not_found);
}

TEST(PlatformPendingFile, TakesThePermissionsItIsGiven) {
    using Existing = PendingFile::Existing;
    TempDir dir;
    const auto target = dir / "out";
    test::write_file(dir / "model", "");
#ifndef _WIN32
    std::filesystem::permissions(dir / "model", std::filesystem::perms(0750));
#endif
    const auto model = File::open_regular(dir / "model");
    ASSERT_TRUE(model);

    // Replacing takes the permission bits given, here those of an executable.
    auto third = PendingFile::create(target, "tag");
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->write("third", 5));
    EXPECT_TRUE(third->copy_permissions_from(*model));
    EXPECT_TRUE(third->commit(false, Existing::replace));
    EXPECT_EQ(test::read_file(target), "third");
#ifndef _WIN32
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0750));
#endif

    auto readable = PendingFile::create(target, "tag");
    ASSERT_TRUE(readable);
    EXPECT_TRUE(readable->make_readable_by_all());
    EXPECT_TRUE(readable->commit(true, Existing::replace));
#ifndef _WIN32
    // On Windows a new file keeps the access rules of its folder.
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0644));
#endif
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              2);
}

} // namespace
} // namespace brimvale::platform
