/*
 * Unit tests for finding and running the hpatchz patch tool, and for formatting exit codes.
 * FakeHost supplies a resource directory through the Host interface, or an error once fail_with
 * has been called. Each test builds its trees in TempDir directories, switches the working
 * directory with WorkingDirectory where the lookup depends on it, and plants short shell scripts
 * in place of the tool. Calls that are expected to throw go through error_of, so each test can
 * compare the LauncherError's kind and display text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/app/host.hpp"
#include "core/app/operations.hpp"
#include "core/model/error.hpp"
#include "core/model/text.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/result.hpp"
#include "core/transfer/patch_tool.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Host double. Progress, log and exit requests are dropped, and resource_dir returns the path
// given to the constructor until fail_with stores an error.
class FakeHost : public Host {
public:
    explicit FakeHost(fs::path resources) : resources_(std::move(resources)) {}

    // There is no way to clear the failure, so every later resource_dir call on this host fails.
    void fail_with(std::error_code ec) { failure_ = ec; }

    void progress(const ProgressEvent&) override {}
    void log(const LogEvent&) override {}
    void request_exit(int) override {}
    // With ENOENT stored, the second FindHpatchz test expects "cannot resolve the resource
    // directory: readlink /proc/self/exe: No such file or directory".
    platform::Result<fs::path> resource_dir() const override {
        if (failure_) {
            return platform::error_of("readlink /proc/self/exe", "/proc/self/exe", *failure_);
        }
        return resources_;
    }
    platform::Result<fs::path> current_executable() const override {
        return resources_ / "brimvale-launcher";
    }

private:
    fs::path resources_;
    std::optional<std::error_code> failure_;
};

// Makes the working directory `dir` for one test and restores the previous one afterwards.
class WorkingDirectory {
public:
    // The previous directory is read before switching so the destructor can go back to it. If the
    // switch throws, no destructor runs and nothing needs undoing.
    explicit WorkingDirectory(const fs::path& dir) : previous_(fs::current_path()) {
        fs::current_path(dir);
    }
    // Copying is deleted so the saved directory is restored exactly once.
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;
    // Uses the error_code overload so the destructor never throws. A failed restore is silently
    // ignored.
    ~WorkingDirectory() {
        std::error_code ignored;
        fs::current_path(previous_, ignored);
    }

private:
    fs::path previous_;
};

void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    // Owner gets read, write and execute, and group gets read and execute, so the script can be
    // run as a program. Others get no permissions.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Returns the LauncherError that the action throws. Other exception types propagate. If nothing is
// thrown, it records a non-fatal failure and returns a placeholder so the test can continue.
LauncherError error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const LauncherError& e) {
        return e;
    }
    ADD_FAILURE() << "no error was raised";
    return LauncherError::message("");
}

// Where copies of the tool lie (a file, or a directory named like it), and which one is used.
enum class Place { resources_bin, resources, working_bin };

// Each place in files gets an executable script and each place in directories gets an empty
// directory. found is the path the search must return.
struct FindCase {
    const char* name;
    std::vector<Place> files;
    std::vector<Place> directories;
    std::optional<Place> found; // nothing: the missing-tool message
};

TEST(FindHpatchz, OnlyTheResourceDirectoryIsSearched) {
    const std::vector<FindCase> cases = {
        {"resources/bin wins", {Place::resources_bin, Place::resources}, {}, Place::resources_bin},
        {"then resources", {Place::resources, Place::working_bin}, {}, Place::resources},
        {"directories do not count", {Place::resources}, {Place::resources_bin}, Place::resources},
        // A program below the working directory is never run, whatever it is.
        {"working directory only", {Place::working_bin}, {}, std::nullopt},
        {"working directory beside directories",
         {Place::working_bin},
         {Place::resources_bin, Place::resources},
         std::nullopt},
    };
    // Taken from program_file_name, so the planted files match whatever name the platform expects.
    const std::string name = platform::program_file_name("hpatchz");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir resources;
        const TempDir cwd;
        // Declared after cwd, so it is destroyed first and the old directory is restored before
        // the temporary one is removed.
        const WorkingDirectory in_cwd(cwd.path());
        const FakeHost host(resources.path());
        const auto at = [&](Place place) {
            switch (place) {
            case Place::resources_bin:
                return resources / "bin" / name;
            case Place::resources:
                return resources / name;
            case Place::working_bin:
                return cwd / "bin" / name;
            }
            // Reached only for a value outside the three enumerators.
            return fs::path();
        };
        for (const Place place : c.files) {
            write_script(at(place), "exit 0\n");
        }
        for (const Place place : c.directories) {
            fs::create_directories(at(place));
        }
        if (c.found) {
            EXPECT_EQ(find_hpatchz(resource_dir_of(host)), at(*c.found));
        } else {
            // A miss must raise exactly the missing-tool message followed by the platform's remedy
            // text.
            EXPECT_EQ(error_of([&] { find_hpatchz(resource_dir_of(host)); }).display(),
                      name + " is missing from this installation; " +
                          std::string(platform::patch_tool_remedy()));
        }
    }
}

TEST(FindHpatchz, ReportsAMissingToolAndAnUnknownResourceDirectory) {
    const TempDir resources;
    const TempDir cwd;
    const WorkingDirectory in_cwd(cwd.path());
    FakeHost host(resources.path());

    // An empty resource directory gives the missing-tool message. Here the remedy is compared as
    // literal text.
    const LauncherError missing = error_of([&] { find_hpatchz(resource_dir_of(host)); });
    EXPECT_EQ(missing.kind(), ErrorKind::Message);
    EXPECT_EQ(missing.display(), platform::program_file_name("hpatchz") +
                                     " is missing from this installation; build the hpatchz "
                                     "target before running");

    // After this, the resource directory cannot be resolved, and the error comes from
    // resource_dir_of instead of the search.
    host.fail_with(std::make_error_code(std::errc::no_such_file_or_directory));
    const LauncherError unresolved = error_of([&] { find_hpatchz(resource_dir_of(host)); });
    EXPECT_EQ(unresolved.kind(), ErrorKind::Message);
    EXPECT_EQ(unresolved.display(), "cannot resolve the resource directory: readlink "
                                    "/proc/self/exe: No such file or directory");
}

// These tools are shell scripts; on Windows the real hpatchz.exe runs in the end-to-end flow.
#ifndef _WIN32
TEST(RunHpatchz, PassesFourSeparateArgumentsAndCreatesTheOutputDirectory) {
    const TempDir dir;
    const fs::path tool = dir / "tool dir/hpatchz";
    const fs::path args_file = dir / "args";
    // The script saves one argument per line, joins $2 and $3 into $4, and writes chatter to both
    // streams. A successful run must not be disturbed by that output.
    write_script(tool, "printf '%s\\n' \"$@\" > '" + args_file.string() +
                           "'\n"
                           "cat \"$2\" \"$3\" > \"$4\"\n"
                           "echo chatter; echo more chatter >&2\n");
    const fs::path old_file = dir / "old file";
    const fs::path patch = dir / "the patch";
    // Its parents "not yet/here" do not exist, so run_hpatchz must create them before the tool
    // writes.
    const fs::path out = dir / "not yet/here/new file";
    write_file(old_file, "old ");
    write_file(patch, "patch");

    run_hpatchz(tool, old_file, patch, out);

    // Exactly four arguments, with each path containing spaces kept whole: -f, old, patch and
    // output.
    EXPECT_EQ(read_file(args_file),
              "-f\n" + old_file.string() + "\n" + patch.string() + "\n" + out.string() + "\n");
    EXPECT_EQ(read_file(out), "old patch");
}

TEST(RunHpatchz, PassesTheExpectedSizeBeforeThePaths) {
    const TempDir dir;
    const fs::path tool = dir / "hpatchz";
    // The loop leaves the last argument in $last, so the output is written wherever it falls,
    // whatever the argument count.
    write_script(tool, "printf '%s\\n' \"$@\" > '" + (dir / "args").string() +
                           "'\n"
                           "for last; do :; done\n"
                           "echo patched > \"$last\"\n");

    // The size 1234567 becomes "--max-size=1234567", placed after -f and before the paths.
    run_hpatchz(tool, dir / "old", dir / "patch", dir / "new", 1234567);

    EXPECT_EQ(read_file(dir / "args"), "-f\n--max-size=1234567\n" + (dir / "old").string() + "\n" +
                                           (dir / "patch").string() + "\n" +
                                           (dir / "new").string() + "\n");
    EXPECT_EQ(read_file(dir / "new"), "patched\n");
}

TEST(RunHpatchz, ABareToolNameMeansTheFileInTheWorkingDirectory) {
    const TempDir dir;
    const WorkingDirectory in_dir(dir.path());
    write_script(dir / "hpatchz", "echo patched > \"$4\"\n");

    // A bare name resolves to the script in the working directory.
    run_hpatchz("hpatchz", dir / "old", dir / "patch", dir / "new");

    EXPECT_EQ(read_file(dir / "new"), "patched\n");
}

// The script runs after a line that writes "partial" to the output. detail is the text expected
// after "patch tool failed: ".
struct FailingTool {
    const char* name;
    std::string script;
    std::string detail;
};

TEST(RunHpatchz, ANonZeroExitDeletesTheOutputAndReportsTheToolsOutput) {
    const std::string big(200000, 'x');
    // In the second case stdout "\n out" comes before stderr " err", and the surrounding
    // whitespace is trimmed to "out err". Byte 0xFF becomes U+FFFD, and a kill reports "signal: 9"
    // rather than an exit code.
    const FailingTool cases[] = {
        {"one line on stderr", "echo 'bad patch' >&2\nexit 1\n",
         "hpatchz exited with exit code: 1: bad patch"},
        {"stdout before stderr", "printf ' err' >&2\nprintf '\\n out'\nexit 3\n",
         "hpatchz exited with exit code: 3: out err"},
        {"invalid UTF-8", "printf '\\377 broken'\nexit 2\n",
         "hpatchz exited with exit code: 2: \xEF\xBF\xBD broken"},
        {"killed by a signal", "echo dying\nkill -KILL $$\n",
         "hpatchz exited with signal: 9: dying"},
        // More than a pipe holds on both streams: the run must not stall.
        {"much output",
         "head -c 200000 /dev/zero | tr '\\0' x\nhead -c 200000 /dev/zero | tr "
         "'\\0' x >&2\nexit 1\n",
         "hpatchz exited with exit code: 1: " + big + big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const fs::path out = dir / "new";
        // Writing "partial" first shows that a failed run removes output it already wrote.
        write_script(dir / "hpatchz", "printf partial > \"$4\"\n" + c.script);

        const LauncherError error =
            error_of([&] { run_hpatchz(dir / "hpatchz", dir / "old", dir / "patch", out); });

        EXPECT_EQ(error.kind(), ErrorKind::PatchTool);
        EXPECT_EQ(error.display(), "patch tool failed: " + c.detail);
        EXPECT_FALSE(fs::exists(out));
    }
}
#endif

TEST(RunHpatchz, ATroubleBeforeTheToolRunsIsAnIoError) {
    const TempDir dir;
    write_file(dir / "not executable", "#!/bin/sh\nexit 0\n");
    write_file(dir / "a file", "");
    write_script(dir / "hpatchz", "exit 0\n");

    // Failing to start the tool, whether it is absent or lacks execute permission, gives an Io
    // error naming the tool.
    for (const fs::path& tool : {dir / "absent", dir / "not executable"}) {
        const LauncherError error =
            error_of([&] { run_hpatchz(tool, dir / "old", dir / "patch", dir / "new"); });
        EXPECT_EQ(error.kind(), ErrorKind::Io);
        // rfind at position 0 checks only the prefix, because the OS wording after it varies.
        EXPECT_EQ(error.display().rfind("io error at " + display_text(tool) + ": ", 0), 0u)
            << error.display();
    }

    // "a file" is a regular file, so the output's parent cannot be created. The error names that
    // parent with ENOTDIR text.
    const fs::path parent = dir / "a file/sub";
    const LauncherError error =
        error_of([&] { run_hpatchz(dir / "hpatchz", dir / "old", dir / "patch", parent / "new"); });
    EXPECT_EQ(error.kind(), ErrorKind::Io);
    EXPECT_EQ(error.display(), "io error at " + display_text(parent) + ": " +
                                   os_error_text({ENOTDIR, std::generic_category()}));
}

// Codes below 0x80000000 print in decimal, and codes with the top bit set print as lowercase hex
// with 0x, for example 0xC0000005 as "0xc0000005".
TEST(ExitCodeText, DecimalUnlessTheHighBitIsSet) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "exit code: 0"},
        {1, "exit code: 1"},
        {255, "exit code: 255"},
        {0x7FFFFFFF, "exit code: 2147483647"},
        {0x80000000, "exit code: 0x80000000"},
        {0xC0000005, "exit code: 0xc0000005"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(exit_code_text(code), text);
    }
}

} // namespace
} // namespace brimvale
