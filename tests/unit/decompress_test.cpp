/*
 * Checks decompress_file and check_compressed_file on zstd forms of a manifest file. A good form
 * must yield exactly the listed bytes, whether it holds one frame or several. A damaged form, or
 * one whose output runs past the listed size, must fail with a message naming the file's path, and
 * output that differs from the listed digest must fail as a hash mismatch. Inputs are built in a
 * temporary folder with zstd_frame and the text_bytes helper.
 */
#include <gtest/gtest.h>

#include "core/model/digest.hpp"
#include "core/model/error.hpp"
#include "core/transfer/decompress.hpp"
#include "support/random_bytes.hpp"
#include "support/temp_dir.hpp"
#include "support/zstd_frame.hpp"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;
using test::zstd_frame;

// Text that compresses well, in lines that vary.
std::string text_bytes(std::size_t size) {
    std::string out;
    // Whole lines are appended until the size is reached and the last one is cut, so the result is
    // exactly size bytes, and empty for 0.
    for (std::size_t line = 0; out.size() < size; ++line) {
        out += "tile " + std::to_string(line * 7919 % 1000) + " grass lantern\n";
    }
    out.resize(size);
    return out;
}

ManifestFile file_of(std::string_view content) {
    // Size and digest come from the content, so any output other than the content itself fails the
    // digest check.
    return ManifestFile{"data/maps.pak", content.size(), sha256_hex(content),
                        "https://cdn.example/files/x", false};
}

class Decompress : public ::testing::Test {
protected:
    // Decompresses `compressed` as the form of `file` into a new file, and returns the output.
    std::string run(const std::string& compressed, const ManifestFile& file) {
        write_file(dir / "form.part", compressed);
        // Truncating means each call starts from an empty output even when the fixture's folder
        // was used before.
        auto out =
            platform::File::open_for_writing(dir / "out", platform::File::Existing::truncate);
        EXPECT_TRUE(out);
        decompress_file(dir / "form.part", file, *out, dir / "out");
        EXPECT_TRUE(out->close());
        return read_file(dir / "out");
    }

    // The text of the error `run` throws, and its kind.
    std::pair<ErrorKind, std::string> failure(const std::string& compressed,
                                              const ManifestFile& file) {
        try {
            run(compressed, file);
        } catch (const LauncherError& e) {
            return {e.kind(), e.display()};
        }
        // Returned only when nothing was thrown, so comparing it with the expected kind and
        // message fails the test.
        return {ErrorKind::Io, "no error"};
    }

    TempDir dir;
};

TEST_F(Decompress, ReproducesTheFileFromOneFrameOrSeveral) {
    // 3 << 20 gives 3 MiB of text, and 300 << 10 adds 300 KiB of random bytes, which barely
    // compress.
    const std::string big = text_bytes(3 << 20) + test::random_bytes(300 << 10, 1);
    const struct {
        const char* name;
        std::string content;
        std::string compressed;
    } cases[] = {
        {"empty file", "", zstd_frame("")},
        {"small file", "hello, Brimvale\n", zstd_frame("hello, Brimvale\n")},
        {"several MiB, larger than every buffer", big, zstd_frame(big)},
        {"two frames", big,
         zstd_frame(std::string_view(big).substr(0, 1 << 20)) +
             zstd_frame(std::string_view(big).substr(1 << 20))},
    };
    // The two-frame case splits the same bytes at 1 MiB, so the output must join the frames'
    // contents in order.
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.compressed, file_of(c.content)), c.content) << c.name;
        // The same checks without an output file.
        EXPECT_NO_THROW(check_compressed_file(dir / "form.part", file_of(c.content))) << c.name;
    }
}

TEST_F(Decompress, RefusesDamagedFormsWithTheirReason) {
    const std::string content = text_bytes(200 << 10);
    const std::string frame = zstd_frame(content);
    const std::string damaged = "the compressed form of data/maps.pak is damaged: ";
    // Six bytes that begin a real frame count as a frame cut short, while bytes that cannot start
    // one count as trailing data; 204800 in the message is the content's 200 << 10 bytes.
    const struct {
        const char* name;
        std::string compressed;
        std::string message;
    } cases[] = {
        {"not zstd at all", "PK\x03\x04 a zip archive",
         damaged + "it is not zstd data, or holds bytes after its last frame"},
        {"empty", "", damaged + "it is empty"},
        {"cut short", frame.substr(0, frame.size() / 2),
         damaged + "it ends in the middle of a frame"},
        {"one byte after the frame", frame + "x",
         damaged + "it is not zstd data, or holds bytes after its last frame"},
        {"the start of a second frame", frame + frame.substr(0, 6),
         damaged + "it ends in the middle of a frame"},
        {"bytes after the frame", frame + "trailing garbage",
         damaged + "it is not zstd data, or holds bytes after its last frame"},
        {"a second frame making more than the file", frame + zstd_frame("more"),
         damaged + "it makes more than the file's 204800 bytes"},
        {"a window above 32 MiB", zstd_frame(content, 26),
         damaged + "a frame needs a window of more than 32 MiB"},
    };
    // zstd_frame's second argument acts as a window log here: 2^25 bytes is 32 MiB, so 26 is
    // refused and 25, tried below, passes.
    for (const auto& c : cases) {
        const auto [kind, message] = failure(c.compressed, file_of(content));
        EXPECT_EQ(kind, ErrorKind::Message) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
    }
    // The largest window allowed is fine.
    EXPECT_EQ(run(zstd_frame(content, 25), file_of(content)), content);
}

TEST_F(Decompress, OutputPastTheFileSizeIsRefusedBeforeItIsWritten) {
    // 256 MiB of zeros compress to a few KiB; the file claims 1000 bytes.
    const std::string bomb = zstd_frame(std::string(256 << 20, '\0'));
    ManifestFile file = file_of(std::string(1000, '\0'));
    const auto [kind, message] = failure(bomb, file);
    EXPECT_EQ(kind, ErrorKind::Message);
    EXPECT_EQ(message,
              "the compressed form of data/maps.pak is damaged: it makes more than the file's "
              "1000 bytes");
    // The output stops at the listed size, because the excess is found before it is written.
    EXPECT_LE(fs::file_size(dir / "out"), 1000u);
}

TEST_F(Decompress, OutputOtherThanTheFileIsAHashMismatchOfItsPath) {
    const std::string content = text_bytes(5000);
    std::string other = content;
    // Same length with one byte changed, so only the digest can tell.
    other[4000] = '!';
    const ManifestFile file = file_of(content);
    const auto [kind, message] = failure(zstd_frame(other), file);
    EXPECT_EQ(kind, ErrorKind::HashMismatch);
    EXPECT_EQ(message, "data/maps.pak hash mismatch: expected " + file.sha256 + ", got " +
                           sha256_hex(other));
    // Shorter output than the file: the digest tells too.
    EXPECT_EQ(failure(zstd_frame(content.substr(0, 10)), file).first, ErrorKind::HashMismatch);
    // A source that cannot be read names itself.
    auto out = platform::File::open_for_writing(dir / "out", platform::File::Existing::truncate);
    try {
        // The failure is of kind Io, unlike the Message kind of a damaged form.
        decompress_file(dir / "absent.part", file, *out, dir / "out");
        ADD_FAILURE() << "accepted";
    } catch (const LauncherError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_NE(e.display().find("absent.part"), std::string::npos) << e.display();
    }
}

} // namespace
} // namespace brimvale
