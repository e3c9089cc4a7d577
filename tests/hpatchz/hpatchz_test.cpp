/*
 * Tests the hpatchz patch applier as a separate program, on patches made by the zstd command line
 * with --patch-from and on patches of the launcher's own format made by patch::make_patch. Each
 * test writes its old file, new file and patch into a fresh TempDir. It then runs hpatchz directly
 * through run, or through the launcher's run_hpatchz, and compares the output byte for byte with
 * the expected content, or with what zstd -d makes from the same patch. Refusals go through
 * refusal, which checks that a failed run leaves nothing in its output directory.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/model/error.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"
#include "core/transfer/patch_tool.hpp"
#include "diff.hpp"
#include "format.hpp"
#include "patchfmt/executables.hpp"
#include "support/random_bytes.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// BRIMVALE_BIN_DIR is a compile-time macro naming the directory the built programs are in, so the
// test runs the applier that was just built.
const fs::path hpatchz = fs::path(BRIMVALE_BIN_DIR) / "hpatchz";

using Finished = test::ProgramRun;

Finished run(const std::vector<std::string>& argv) {
    return test::run_program(argv);
}

using test::random_bytes;

// Runs hpatchz on a pair it must refuse: exit status 1, one line beginning "hpatchz: ", and
// neither the new file nor its temporary left behind. Returns the line.
std::string refusal(const fs::path& old_file, const fs::path& patch,
                    const std::vector<std::string>& options = {}) {
    const TempDir out;
    // The output path is always a new name inside an empty directory, so the refusal can only come
    // from the inputs or the options.
    std::vector<std::string> argv = {hpatchz.string(), "-f"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {old_file.string(), patch.string(), (out / "new").string()});
    const Finished applied = run(argv);
    EXPECT_EQ(applied.status, 1);
    // rfind with position 0 matches only at the start, so this checks a prefix; it returns 0 only
    // when the error text begins with "hpatchz: ".
    EXPECT_EQ(applied.err.rfind("hpatchz: ", 0), 0u) << applied.err;
    // The first newline being the last character means the error is exactly one line, ending in a
    // line break.
    EXPECT_EQ(applied.err.find('\n'), applied.err.size() - 1) << applied.err;
    // An empty directory shows that neither the new file nor any temporary beside it was left
    // after the refusal.
    EXPECT_TRUE(fs::is_empty(out.path()));
    return applied.err;
}

// Gives text that compresses and diffs well. For example, text_lines(2, "loot") is "entry 0 of the
// loot table\nentry 1 of the loot table\n".
std::string text_lines(std::size_t count, const std::string& word) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += "entry " + std::to_string(i) + " of the " + word + " table\n";
    }
    return text;
}

// About 1 MiB of old content and a new version with insertions, deletions and edits, the way
// one release of a game file differs from the previous one.
const std::string old_content = random_bytes(512 * 1024, 1) + text_lines(16000, "loot");
// Built from old_content as: its first 100000 bytes, 5000 inserted random bytes, the next 300000
// old bytes, 500 inserted text lines, then the old content from offset 420000. This drops old
// bytes 400000 to 419999 and moves every later byte.
const std::string new_content = old_content.substr(0, 100000) + random_bytes(5000, 2) +
                                old_content.substr(100000, 300000) + text_lines(500, "quest") +
                                old_content.substr(420000);

// Makes a zstd patch with the zstd command line; options go before the file names, so cases can
// add flags such as --long=27 or --no-check.
void make_patch(const fs::path& old_file, const fs::path& new_file, const fs::path& patch,
                const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {"zstd", "-q", "-f"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(),
                {"--patch-from=" + old_file.string(), new_file.string(), "-o", patch.string()});
    const Finished made = run(argv);
    // An ASSERT in a helper returns only from the helper, so a caller goes on after a failed zstd
    // run; the later checks on the patch then fail as well.
    ASSERT_EQ(made.status, 0) << made.err;
}

struct PatchCase {
    const char* name;
    std::string old_content;
    std::vector<std::string> options;
    // With a second frame, the patch is two patches from the same old file, one after the other.
    bool two_frames;
};

// Every case is applied twice, by hpatchz and by zstd -d, and both results must equal the expected
// bytes. The cases cover a long window, a patch without a checksum, an empty old file and a patch
// of two frames.
TEST(Hpatchz, AppliesPatchesMadeByZstdExactlyAsZstdDoes) {
    const PatchCase cases[] = {
        {"edited file", old_content, {}, false},
        {"long window, strongest level", old_content, {"--long=27", "-19"}, false},
        {"no checksum", old_content, {"--no-check"}, false},
        {"empty old file", "", {}, false},
        {"two frames", old_content, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        write_file(dir / "old", c.old_content);
        write_file(dir / "new", new_content);
        make_patch(dir / "old", dir / "new", dir / "patch", c.options);
        std::string expected = new_content;
        if (c.two_frames) {
            // The second frame also copies from the old file.
            const std::string second = old_content.substr(600000, 50000) + "a second frame";
            write_file(dir / "new2", second);
            make_patch(dir / "old", dir / "new2", dir / "patch2", c.options);
            // Concatenating the two patch files gives one patch of two frames, and its output is
            // the two new contents one after the other.
            write_file(dir / "patch", read_file(dir / "patch") + read_file(dir / "patch2"));
            expected += second;
        }
        // An output left by an earlier attempt is overwritten.
        write_file(dir / "out/new", "stale");

        // The output directory already holds "stale" at out/new, so this also shows that
        // run_hpatchz replaces an existing output.
        run_hpatchz(hpatchz, dir / "old", dir / "patch", dir / "out/new");

        const Finished reference =
            run({"zstd", "-d", "-q", "-f", "--patch-from=" + (dir / "old").string(),
                 (dir / "patch").string(), "-o", (dir / "reference").string()});
        ASSERT_EQ(reference.status, 0) << reference.err;
        const std::string applied = read_file(dir / "out/new");
        // EXPECT_TRUE on the comparison, rather than EXPECT_EQ, keeps a failure from printing both
        // contents, each about a megabyte long.
        EXPECT_TRUE(applied == read_file(dir / "reference"));
        EXPECT_TRUE(applied == expected);
    }
}

TEST(Hpatchz, ReplacesTheOldFileInPlace) {
    const TempDir dir;
    write_file(dir / "old", old_content);
    write_file(dir / "new", new_content);
    make_patch(dir / "old", dir / "new", dir / "patch");

    // The output path is the old file's own path, so hpatchz must finish reading the old content
    // before the new file takes its place.
    const Finished applied = run({hpatchz.string(), "-f", (dir / "old").string(),
                                  (dir / "patch").string(), (dir / "old").string()});

    EXPECT_EQ(applied.status, 0) << applied.err;
    EXPECT_TRUE(read_file(dir / "old") == new_content);
}

struct Refusal {
    const char* name;
    fs::path old_file;
    fs::path patch;
    std::string message;
};

TEST(Hpatchz, RefusesBadInputWithOneLineAndNoOutput) {
    const TempDir dir;
    write_file(dir / "old", old_content);
    write_file(dir / "new", new_content);
    make_patch(dir / "old", dir / "new", dir / "patch");
    const std::string patch = read_file(dir / "patch");

    std::string other_old = old_content;
    // Changing four bytes spread over the old file makes content that is different, yet still
    // close to the content the patch was made from.
    for (const std::size_t at : {1000, 200000, 450000, 900000}) {
        other_old[at] = static_cast<char>(other_old[at] ^ 0x5A);
    }
    write_file(dir / "other old", other_old);
    // Dropping the last 6 bytes cuts the zstd frame short, which hpatchz reports as a frame that
    // ends in the middle.
    write_file(dir / "truncated", patch.substr(0, patch.size() - 6));
    std::string flipped = patch;
    // Inverting the middle byte damages the compressed data, while the patch header stays intact.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0xFF);
    write_file(dir / "flipped", flipped);
    write_file(dir / "empty", "");
    fs::create_directory(dir / "a directory");

    const Refusal cases[] = {
        {"patch from different old content", dir / "other old", dir / "patch",
         "different old content"},
        {"truncated patch", dir / "old", dir / "truncated",
         "damaged patch " + (dir / "truncated").string() + ": it ends in the middle of a frame"},
        {"damaged patch", dir / "old", dir / "flipped", "damaged"},
        {"not a patch", dir / "old", dir / "new",
         "not a patch: " + (dir / "new").string() + " has no patch header"},
        {"empty patch", dir / "old", dir / "empty", "not a patch"},
        {"missing old file", dir / "absent", dir / "patch",
         "cannot open the old file " + (dir / "absent").string() + ": No such file or directory"},
        {"missing patch", dir / "old", dir / "absent",
         "cannot open the patch " + (dir / "absent").string() + ": No such file or directory"},
        {"old file not a file", dir / "a directory", dir / "patch",
         "cannot open the old file " + (dir / "a directory").string() + ": not a regular file"},
        {"patch not a file", dir / "old", dir / "a directory",
         "cannot open the patch " + (dir / "a directory").string() + ": not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string err = refusal(c.old_file, c.patch);
        // Many expected messages are only parts of the line, such as "damaged", so a substring
        // search is used instead of equality.
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }

    // Through the launcher, the tool's line ends the message.
    const LauncherError error = [&] {
        try {
            run_hpatchz(hpatchz, dir / "other old", dir / "patch", dir / "out");
        } catch (const LauncherError& e) {
            return e;
        }
        return LauncherError::message("applied");
    }();
    EXPECT_EQ(error.kind(), ErrorKind::PatchTool);
    // The launcher wraps the tool's one line, so the display must begin with its own text, the
    // exit status and then the tool's line.
    EXPECT_EQ(error.display().rfind("patch tool failed: hpatchz exited with exit code: 1: hpatchz: "
                                    "checksum mismatch",
                                    0),
              0u)
        << error.display();
    // The launcher's output path must not exist after a refused patch.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// patch::make_patch hands the patch over in pieces to the callback; this joins them into one
// string.
std::string brimvale_patch(const std::string& old, const std::string& next,
                           const patch::DiffOptions& options = {}) {
    std::string patch;
    patch::make_patch(old, next, options, [&](std::string_view piece) { patch.append(piece); });
    return patch;
}

// Two releases of an x86-64 program: functions edited here and there, so that most code and data
// after the first edit moved.
const std::string program_a =
    test::elf(test::program(2000, 0x401000, 0x480000), 0x401000, 0x480000);
// Differs from program_a only in the last two arguments given to test::program.
const std::string program_b =
    test::elf(test::program(2000, 0x401000, 0x480000, 50, 32), 0x401000, 0x480000);

TEST(Hpatchz, AppliesPatchesOfOurOwnFormatThroughTheLauncher) {
    // Swaps the two parts of new_content at offset 600000, so that large blocks of the old content
    // appear in a different order.
    const std::string moved = new_content.substr(600000) + new_content.substr(0, 600000);
    patch::DiffOptions plain;
    plain.code_transform = false;
    const struct {
        const char* name;
        std::string old_content;
        std::string new_content;
        patch::DiffOptions options;
        unsigned char version;
    } cases[] = {
        {"edited file", old_content, new_content, {}, 1},
        {"empty old file", "", new_content, {}, 1},
        {"empty new file", old_content, "", {}, 1},
        {"moved blocks", new_content, moved, {}, 1},
        {"executables, through the code transform", program_a, program_b, {}, 2},
        {"executables, as they are", program_a, program_b, plain, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        write_file(dir / "old", c.old_content);
        const std::string made = brimvale_patch(c.old_content, c.new_content, c.options);
        // Byte 7 of a patch holds its format version: 2 when the code transform was used on
        // executables, and 1 for the other cases, including executables with code_transform turned
        // off.
        EXPECT_EQ(static_cast<unsigned char>(made[7]), c.version);
        write_file(dir / "patch", made);
        write_file(dir / "out/new", "stale");

        run_hpatchz(hpatchz, dir / "old", dir / "patch", dir / "out/new");

        EXPECT_TRUE(read_file(dir / "out/new") == c.new_content);
        // Exactly one entry in the output directory: the new file replaced "stale", and no
        // temporary is left.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
    }
}

TEST(Hpatchz, RefusesDamagedPatchesOfOurOwnFormatWithOneLineAndNoOutput) {
    const TempDir dir;
    write_file(dir / "old", old_content);
    const std::string patch = brimvale_patch(old_content, new_content);
    write_file(dir / "patch", patch);
    std::string other_old = old_content;
    // Flipping one bit of the old content is enough for the patch's check of its old content to
    // fail.
    other_old[700000] = static_cast<char>(other_old[700000] ^ 0x01);
    write_file(dir / "other old", other_old);
    write_file(dir / "truncated", patch.substr(0, patch.size() - 10));
    std::string flipped = patch;
    // Flipping a byte 40 bytes from the end damages the patch body after its header.
    flipped[flipped.size() - 40] = static_cast<char>(flipped[flipped.size() - 40] ^ 0x20);
    write_file(dir / "flipped", flipped);
    std::string newer = patch;
    // Setting the version byte to 9 makes a patch whose format is unknown to this applier.
    newer[7] = 9;
    write_file(dir / "newer", newer);
    write_file(dir / "program", program_a);
    std::string transform = brimvale_patch(program_a, program_b);
    transform[patch::header_size] = 0x7F; // the width of the transform's targets
    write_file(dir / "bad transform", transform);

    const Refusal cases[] = {
        {"patch from different old content", dir / "other old", dir / "patch",
         "checksum mismatch: the patch " + (dir / "patch").string() +
             " was made from different old content than " + (dir / "other old").string()},
        {"truncated patch", dir / "old", dir / "truncated",
         "damaged patch " + (dir / "truncated").string() + ": it is shorter than its header says"},
        {"damaged patch", dir / "old", dir / "flipped",
         "damaged patch " + (dir / "flipped").string() + ": "},
        {"newer format", dir / "old", dir / "newer",
         "not a patch: " + (dir / "newer").string() +
             " is of format version 9, unknown to this applier"},
        {"damaged code transform", dir / "program", dir / "bad transform",
         "damaged patch " + (dir / "bad transform").string() +
             ": its code transform has an unknown target width"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string err = refusal(c.old_file, c.patch);
        // Unlike the zstd refusals, each of these messages must follow "hpatchz: " directly, at
        // the start of the line.
        EXPECT_EQ(err.rfind("hpatchz: " + c.message, 0), 0u) << err;
    }
}

// The launcher hands the installed file over open, as /proc/self/fd/N: the zstd patch maps the
// old file whole, ours reads it where its records point, and the new file keeps its mode.
TEST(Hpatchz, ReadsTheOldFileThroughTheDescriptorTheLauncherHandsOver) {
    const TempDir dir;
    write_file(dir / "new", new_content);
    write_file(dir / "old", old_content);
    make_patch(dir / "old", dir / "new", dir / "zstd patch");
    write_file(dir / "our patch", brimvale_patch(old_content, new_content));
    for (const char* name : {"zstd patch", "our patch"}) {
        SCOPED_TRACE(name);
        write_file(dir / "old", old_content);
        // Read and execute for the owner only; the new file must come out with this same mode, as
        // checked below.
        fs::permissions(dir / "old", fs::perms::owner_read | fs::perms::owner_exec);
        auto old_file = platform::File::open_regular(dir / "old");
        ASSERT_TRUE(old_file);
        // inherited_file_name gives a name for the open descriptor that hpatchz can open after it
        // inherits the file.
        const auto old_name = platform::inherited_file_name(*old_file);
        ASSERT_TRUE(old_name);
        // The name is gone: the descriptor is the only way to the content.
        fs::remove(dir / "old");
        // The two last arguments pass the expected size of the new file and the open old file.
        run_hpatchz(hpatchz, *old_name, dir / name, dir / "out" / name, new_content.size(),
                    &*old_file);
        EXPECT_TRUE(read_file(dir / "out" / name) == new_content);
        // Only the owner bits are compared, so the check holds whatever the process umask does to
        // the other bits.
        EXPECT_EQ(fs::status(dir / "out" / name).permissions() & fs::perms::owner_all,
                  fs::perms::owner_read | fs::perms::owner_exec);
    }
}

TEST(Hpatchz, HoldsEveryPatchToTheExpectedSizeAndTheWindowLimit) {
    const TempDir dir;
    write_file(dir / "old", old_content);
    write_file(dir / "new", new_content);
    make_patch(dir / "old", dir / "new", dir / "zstd patch");
    write_file(dir / "our patch", brimvale_patch(old_content, new_content));
    // A zstd patch declaring a 2 GiB window: without a content size, the window descriptor is the
    // byte after the magic and the frame header's flags.
    make_patch(dir / "old", dir / "new", dir / "wide patch", {"--no-content-size"});
    std::string wide = read_file(dir / "wide patch");
    // In the zstd frame format, these header descriptor bits hold the content size flag, the
    // single-segment flag and the dictionary ID flag. With all of them zero, byte 5 is the window
    // descriptor.
    ASSERT_EQ(static_cast<unsigned char>(wide[4]) & 0xE3, 0);
    // The window descriptor keeps its exponent in the top five bits, with a window log of 10 plus
    // that exponent. An exponent of 21 with a zero mantissa gives a window log of 31, which is 2
    // GiB.
    wide[5] = static_cast<char>((31 - 10) << 3);
    write_file(dir / "wide patch", wide);

    const std::string size = std::to_string(new_content.size());
    const std::string one_less = std::to_string(new_content.size() - 1);
    for (const char* name : {"zstd patch", "our patch"}) {
        SCOPED_TRACE(name);
        const fs::path patch = dir / name;
        // A maximum size equal to the new content's size is allowed, so both patches must apply.
        const Finished applied =
            run({hpatchz.string(), "--max-size=" + size, "-f", (dir / "old").string(),
                 patch.string(), (dir / "out").string()});
        EXPECT_EQ(applied.status, 0) << applied.err;
        EXPECT_TRUE(read_file(dir / "out") == new_content);
    }
    // With the limit one byte smaller, both kinds of patch are refused. The zstd message only says
    // the output went past the limit, while the message for our format also gives the full size.
    const Refusal cases[] = {
        {"zstd patch past the size", dir / "old", dir / "zstd patch",
         "the patch " + (dir / "zstd patch").string() +
             " makes a larger file than expected: it makes more than " + one_less + " bytes"},
        {"our patch past the size", dir / "old", dir / "our patch",
         "the patch " + (dir / "our patch").string() +
             " makes a larger file than expected: it makes " + size + " bytes, more than " +
             one_less},
        {"a 2 GiB window", dir / "old", dir / "wide patch",
         "the patch " + (dir / "wide patch").string() +
             " needs a larger window than this applier supports"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string err = refusal(c.old_file, c.patch, {"--max-size=" + one_less});
        // These messages are compared whole, including the single line break at the end.
        EXPECT_EQ(err, "hpatchz: " + c.message + "\n");
    }

    // Through the launcher, which passes the size the manifest gives.
    const LauncherError error = [&] {
        try {
            // The launcher's size argument acts like --max-size; passing one byte less than the
            // real size must make the zstd patch fail as a PatchTool error.
            run_hpatchz(hpatchz, dir / "old", dir / "zstd patch", dir / "launcher/new",
                        new_content.size() - 1);
        } catch (const LauncherError& e) {
            return e;
        }
        return LauncherError::message("applied");
    }();
    EXPECT_EQ(error.kind(), ErrorKind::PatchTool);
    EXPECT_NE(error.display().find("makes a larger file than expected"), std::string::npos)
        << error.display();
    EXPECT_TRUE(fs::is_empty(dir / "launcher"));
    // With the exact size, our own patch applies through the launcher into the same directory.
    run_hpatchz(hpatchz, dir / "old", dir / "our patch", dir / "launcher/new", new_content.size());
    EXPECT_TRUE(read_file(dir / "launcher/new") == new_content);
}

TEST(Hpatchz, OverwritesAnExistingOutputOnlyWithF) {
    const TempDir dir;
    write_file(dir / "old", old_content);
    write_file(dir / "new", new_content);
    make_patch(dir / "old", dir / "new", dir / "patch");
    write_file(dir / "out", "keep me");
    fs::create_directory(dir / "a directory");
    const std::string old_file = (dir / "old").string();
    const std::string patch = (dir / "patch").string();

    // Without -f an existing output is refused with status 1, and its content stays as it was.
    const Finished kept = run({hpatchz.string(), old_file, patch, (dir / "out").string()});
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(kept.err, "hpatchz: the output " + (dir / "out").string() +
                            " already exists; use -f to overwrite it\n");
    EXPECT_EQ(read_file(dir / "out"), "keep me");

    // Even with -f, a directory at the output path is refused, and nothing is written into it.
    const Finished into_directory =
        run({hpatchz.string(), "-f", old_file, patch, (dir / "a directory").string()});
    EXPECT_EQ(into_directory.status, 1);
    EXPECT_EQ(into_directory.err, "hpatchz: cannot write the output " +
                                      (dir / "a directory").string() + ": Is a directory\n");
    EXPECT_TRUE(fs::is_empty(dir / "a directory"));

    const Finished replaced =
        run({hpatchz.string(), "-f", old_file, patch, (dir / "out").string()});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_TRUE(read_file(dir / "out") == new_content);
    // Only the inputs, the output and the directory: no temporary left over.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 5);
}

TEST(Hpatchz, CommandLine) {
    // Usage errors exit with status 2 and put this usage after the error, separated by "; ". With
    // -h the usage goes to standard output with status 0.
    const std::string usage = "usage: hpatchz [-f] [--max-size=N] OLD PATCH NEW";
    const Finished help = run({hpatchz.string(), "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(usage + "\n", 0), 0u) << help.out;

    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"old", "patch"}, "expected OLD PATCH NEW"},
        {{"-x", "old", "patch", "new"}, "unknown option -x"},
        {{"--max-size=", "old", "patch", "new"}, "--max-size wants a number of bytes, not "},
        {{"--max-size=12k", "old", "patch", "new"}, "--max-size wants a number of bytes, not 12k"},
        {{"--max-size=-1", "old", "patch", "new"}, "--max-size wants a number of bytes, not -1"},
        {{"--max-size=99999999999999999999", "old", "patch", "new"},
         "--max-size wants a number of bytes, not 99999999999999999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> argv = {hpatchz.string()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const Finished wrong = run(argv);
        EXPECT_EQ(wrong.status, 2);
        // Every usage error is a single line on standard error.
        EXPECT_EQ(wrong.err, "hpatchz: " + c.error + "; " + usage + "\n");
    }
}

} // namespace
} // namespace brimvale
