// The contract of mapped files (core/platform/mapping.hpp), the same on every system; rows that
// differ by system say so.
#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/platform/files.hpp"
#include "core/platform/mapping.hpp"
#include "support/platform_reason.hpp"
#include "support/temp_dir.hpp"

namespace brimvale::platform {
namespace {

using test::TempDir;

TEST(PlatformMapping, MapsRegularFilesAndRefusesEverythingElse) {
    TempDir dir;
    test::write_file(dir / "file", "mapped bytes");
    // A name beyond ASCII, which on Windows only the wide API reaches.
    test::write_file(dir / std::filesystem::path(u8"caf\u00e9"), "mapped bytes");
    test::write_file(dir / "empty", "");
    std::filesystem::create_directory(dir / "directory");
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::string_view bytes;
        Reason refused; // `other` when the file opens and maps
    };
    std::vector<Case> cases = {
        {"file", dir / "file", "mapped bytes", Reason::other},
        {"beyond ASCII", dir / std::filesystem::path(u8"caf\u00e9"), "mapped bytes", Reason::other},
        // The system cannot map an empty file; it is an empty view all the same.
        {"empty", dir / "empty", "", Reason::other},
        {"directory", dir / "directory", "", Reason::not_regular},
        {"absent", dir / "absent", "", Reason::not_found},
    };
#ifndef _WIN32
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    std::filesystem::create_symlink(dir / "file", dir / "link");
    // Opening the FIFO does not wait for a writer: it is refused at once.
    cases.push_back({"fifo", dir / "fifo", "", Reason::not_regular});
    cases.push_back({"link", dir / "link", "mapped bytes", Reason::other});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = File::open_regular(c.path);
        EXPECT_EQ(file.has_value(), c.refused == Reason::other);
        if (!file) {
            EXPECT_EQ(file.error().reason, c.refused) << file.error().message();
            EXPECT_EQ(file.error().path, c.path);
            if (c.refused == Reason::not_regular) {
                EXPECT_EQ(file.error().message(), "not a regular file");
            }
            continue;
        }
        EXPECT_EQ(file->size().value_or(1), c.bytes.size());
        const auto mapped = MappedFile::map(*file);
        ASSERT_TRUE(mapped) << mapped.error().message();
        mapped->advise(Access::sequential);
        EXPECT_EQ(mapped->bytes(), c.bytes);
    }
}

TEST(PlatformMapping, AMappingOutlivesItsFileAndMoves) {
    TempDir dir;
    test::write_file(dir / "file", "kept");
    MappedFile kept;
    {
        const auto file = File::open_regular(dir / "file");
        ASSERT_TRUE(file);
        auto mapped = MappedFile::map(*file);
        ASSERT_TRUE(mapped);
        kept = std::move(*mapped);
        EXPECT_TRUE(mapped->bytes().empty());
    }
    EXPECT_EQ(kept.bytes(), "kept");
}

} // namespace
} // namespace brimvale::platform
