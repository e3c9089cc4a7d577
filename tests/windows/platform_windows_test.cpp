// What only Windows does: command lines that CommandLineToArgvW reads back, renames over a file
// another program holds open, files in use, a running program moved aside to be replaced, folders
// held open for the length of an operation, and reparse points.
// The contract every system keeps is in the platform tests of tests/unit, which run here too.
#include "core/platform/dir.hpp"
#include "core/platform/files.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/process.hpp"
#include "core/platform/text.hpp"
#include "core/platform/volume.hpp"

#include <windows.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/platform_reason.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

using test::TempDir;

std::filesystem::path print_argv() {
    const auto self = platform::current_executable();
    return self ? self->parent_path() / "print_argv.exe" : std::filesystem::path();
}

// Arguments that need each of the command-line rules: blanks, quotes, backslashes before a
// quote and at the end, empty ones, and text beyond ASCII.
const std::vector<std::string> awkward_arguments = {
    "plain",
    "",
    "two words",
    "tab\there",
    "quote\"inside",
    "\"",
    "trailing\\",
    "trailing backslash in quotes\\",
    "two\\\\",
    "backslash before quote\\\"",
    "\\\\server\\share\\dir with space\\",
    "--config-dir=C:\\Users\\A B\\AppData\\Local\\Brimvale\\config\\client\\default",
    "--lang=en",
    "caf\xc3\xa9 \xe2\x9c\x93",
    "  ",
};

TEST(WindowsCommandLine, EveryArgumentArrivesUnchanged) {
    std::vector<std::string> argv = {platform::path_to_utf8(print_argv())};
    argv.insert(argv.end(), awkward_arguments.begin(), awkward_arguments.end());
    const auto run = platform::run_captured(argv);
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_TRUE(run->succeeded()) << run->exit_code << run->standard_error;
    const auto printed = nlohmann::json::parse(run->standard_output);
    EXPECT_EQ(printed["argv"].get<std::vector<std::string>>(), awkward_arguments);
}

TEST(WindowsCommandLine, StartedProgramGetsItsArgumentsAndWorkingDirectory) {
    TempDir dir;
    const auto work = dir / "install dir";
    std::filesystem::create_directories(work);
    const auto report = dir / "argv.json";
    ASSERT_EQ(::_putenv_s("BRIMVALE_ARGV_FILE", platform::path_to_utf8(report).c_str()), 0);
    const auto pid = platform::start_detached(print_argv(), awkward_arguments, work);
    ASSERT_TRUE(pid) << pid.error().message();
    EXPECT_GT(*pid, 0U);
    test::eventually([&] { return std::filesystem::exists(report); });
    ::_putenv_s("BRIMVALE_ARGV_FILE", "");
    ASSERT_TRUE(std::filesystem::exists(report));
    const auto printed = nlohmann::json::parse(test::read_file(report));
    EXPECT_EQ(printed["argv"].get<std::vector<std::string>>(), awkward_arguments);
    EXPECT_TRUE(std::filesystem::equivalent(
        platform::path_from_utf8(printed["cwd"].get<std::string>()), work));
}

TEST(WindowsCommandLine, AProgramThatCannotStartIsAnError) {
    TempDir dir;
    const auto started = platform::start_detached(dir / "missing.exe", {}, dir.path());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().reason, platform::Reason::not_found);
    EXPECT_FALSE(platform::run_captured({platform::path_to_utf8(dir / "missing.exe")}));
}

TEST(WindowsFiles, RenameOverAFileHeldOpenFailsAndKeepsBoth) {
    TempDir dir;
    test::write_file(dir / "game.exe", "old");
    test::write_file(dir / "game.exe.brimvaletmp", "new");
    const auto opened = platform::Dir::open(dir.path());
    ASSERT_TRUE(opened);
    {
        // The C runtime opens files without FILE_SHARE_DELETE, like a program that holds its
        // file open.
        std::ifstream holder(dir / "game.exe", std::ios::binary);
        ASSERT_TRUE(holder.is_open());
        const auto renamed = opened->rename("game.exe.brimvaletmp", "game.exe");
        ASSERT_FALSE(renamed);
        const auto& error = renamed.error();
        EXPECT_EQ(error.code.category(), std::system_category());
        EXPECT_TRUE(error.code.value() == 5 || error.code.value() == 32) << error.code.value();
        EXPECT_TRUE(error.reason == platform::Reason::access_denied ||
                    error.reason == platform::Reason::in_use);
        EXPECT_EQ(test::read_file(dir / "game.exe.brimvaletmp"), "new");
        EXPECT_EQ(test::read_file(dir / "game.exe"), "old");
    }
    EXPECT_TRUE(opened->rename("game.exe.brimvaletmp", "game.exe"));
    EXPECT_EQ(test::read_file(dir / "game.exe"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "game.exe.brimvaletmp"));
}

// The running program's file cannot be overwritten or deleted on Windows: it moves aside to the
// "exe.old" name and the new build takes its place while the old one runs on.
TEST(WindowsSelfUpdate, ARunningProgramIsDisplacedToExeOldAndReplaced) {
    TempDir dir;
    const auto app = dir / "app.exe";
    std::filesystem::copy_file(print_argv(), app);
    const std::string old_build = test::read_file(app);
    test::write_file(dir / "staged", "new build");
    const auto report = dir / "argv.json";
    ASSERT_EQ(::_putenv_s("BRIMVALE_ARGV_FILE", platform::path_to_utf8(report).c_str()), 0);
    ASSERT_EQ(::_putenv_s("BRIMVALE_ARGV_WAIT", platform::path_to_utf8(dir / "done").c_str()), 0);
    const auto started = platform::start_detached(app, {"--after-self-update"}, dir.path());
    ::_putenv_s("BRIMVALE_ARGV_FILE", "");
    ::_putenv_s("BRIMVALE_ARGV_WAIT", "");
    ASSERT_TRUE(started);
    test::eventually([&] { return std::filesystem::exists(report); });
    ASSERT_TRUE(std::filesystem::exists(report)) << "the program did not start";

    EXPECT_TRUE(platform::replace_running_executable(dir / "staged", app, dir / "app.exe.tmp"));
    EXPECT_EQ(test::read_file(app), "new build");
    EXPECT_EQ(test::read_file(dir / "app.exe.old"), old_build);
    EXPECT_FALSE(std::filesystem::exists(dir / "app.exe.tmp"));
    test::write_file(dir / "done", "");
}

// No reparse point inside a guarded folder is followed: a directory link there is an entry of
// its own, never the folder it points at. Under Wine the link is a Unix symbolic link that a
// CTest fixture makes (Wine cannot make one itself); elsewhere the test makes it.
TEST(WindowsFiles, ReparsePointsAreNeverFollowed) {
    TempDir temporary;
    std::filesystem::path dir = temporary.path();
    if (const char* prepared = std::getenv("BRIMVALE_LINK_DIR"); prepared && *prepared) {
        dir = platform::path_from_utf8(prepared);
    } else {
        test::write_file(dir / "outside" / "secret.txt", "outside");
        std::filesystem::create_directories(dir / "install");
        std::error_code ec;
        std::filesystem::create_directory_symlink(dir / "outside", dir / "install" / "link", ec);
        if (ec) {
            GTEST_SKIP() << "no directory links here: " << ec.message();
        }
    }
    const auto opened = platform::Dir::open(dir / "install");
    ASSERT_TRUE(opened);
    using platform::Reason;
    EXPECT_EQ(opened->stat("link").value_or(platform::EntryInfo{}).type,
              platform::EntryType::symlink);
    EXPECT_EQ(test::failure_reason(opened->open_regular("link/secret.txt")), Reason::is_link);
    EXPECT_EQ(test::failure_reason(opened->make_dirs("link/new")), Reason::is_link);
    EXPECT_EQ(test::failure_reason(opened->remove_file("link/secret.txt")), Reason::is_link);
    EXPECT_EQ(test::failure_reason(opened->lock("link/.lock")), Reason::is_link);
    EXPECT_FALSE(platform::directory_id(dir / "install" / "link", false));
    // Removing the link removes the link alone (Wine cannot remove its Unix link to a folder,
    // so only the untouched folder is checked).
    static_cast<void>(opened->remove_tree("link"));
    EXPECT_EQ(test::read_file(dir / "outside" / "secret.txt"), "outside");
    EXPECT_FALSE(std::filesystem::exists(dir / "outside" / "new"));
}

std::filesystem::path hold_file() {
    const auto self = platform::current_executable();
    return self ? self->parent_path() / "hold_file.exe" : std::filesystem::path();
}

// Runs `program` (hold_file.exe or a copy of it) holding `held` open until let go.
class Holder {
public:
    Holder(const std::filesystem::path& program, const std::filesystem::path& work,
           const std::vector<std::filesystem::path>& held)
        : ready_(work / "holder.ready"), done_(work / "holder.done") {
        std::filesystem::remove(done_);
        std::vector<std::string> args = {platform::path_to_utf8(ready_),
                                         platform::path_to_utf8(done_)};
        for (const auto& path : held) {
            args.push_back(platform::path_to_utf8(path));
        }
        running_ = platform::start_detached(program, args, work).has_value() &&
                   test::eventually([this] { return std::filesystem::exists(ready_); });
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { let_go(); }

    bool running() const { return running_; }
    void let_go() {
        if (running_) {
            test::write_file(done_, "");
            EXPECT_TRUE(test::eventually([this] { return !std::filesystem::exists(ready_); }));
            running_ = false;
        }
    }

private:
    std::filesystem::path ready_;
    std::filesystem::path done_;
    bool running_ = false;
};

// A file another program holds without delete sharing, or a running program's image, can be
// neither replaced nor removed; what merely stops writes or is read-only is not in use.
TEST(WindowsFiles, AFileInUseIsOneAnotherProgramHolds) {
    TempDir dir;
    test::write_file(dir / "install" / "data" / "level.pak", "level");
    test::write_file(dir / "install" / "shared.pak", "shared");
    test::write_file(dir / "install" / "readonly.txt", "r");
    std::filesystem::permissions(dir / "install" / "readonly.txt",
                                 std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
    std::filesystem::copy_file(hold_file(), dir / "install" / "game.exe");
    std::filesystem::create_directories(dir / "work");
    const auto opened = platform::Dir::open(dir / "install");
    ASSERT_TRUE(opened);
    const auto in_use = [&opened](const std::filesystem::path& rel) {
        const auto held = opened->in_use(rel);
        EXPECT_TRUE(held) << rel << ": " << held.error().message();
        return held && *held;
    };
    for (const auto* rel : {"data/level.pak", "shared.pak", "readonly.txt", "game.exe", "data",
                            "absent", "absent/x"}) {
        EXPECT_FALSE(in_use(rel)) << rel;
    }
    {
        Holder holder(hold_file(), dir / "work", {dir / "install" / "data" / "level.pak"});
        ASSERT_TRUE(holder.running());
        EXPECT_TRUE(in_use("data/level.pak"));
        // Opened with delete sharing, as a scanner or the launcher's own lock does: not in use.
        const HANDLE shared = ::CreateFileW((dir / "install" / "shared.pak").c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(shared, INVALID_HANDLE_VALUE);
        EXPECT_FALSE(in_use("shared.pak"));
        ::CloseHandle(shared);
    }
    EXPECT_FALSE(in_use("data/level.pak"));
    {
        Holder game(dir / "install" / "game.exe", dir / "work", {});
        ASSERT_TRUE(game.running());
        EXPECT_TRUE(in_use("game.exe"));
    }
    std::filesystem::permissions(dir / "install" / "readonly.txt",
                                 std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
}

// The folders an operation walked to stay open for the next, held against renaming by others;
// the launcher's own removals and renames through the same Dir let go of them first.
TEST(WindowsFiles, FoldersWalkedToStayHeldUntilTheDirRemovesOrRenamesThem) {
    TempDir dir;
    test::write_file(dir / "a" / "b" / "c.txt", "c");
    const auto opened = platform::Dir::open(dir.path());
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->stat("a/b/c.txt").value_or(platform::EntryInfo{}).type,
              platform::EntryType::regular);
    std::error_code ec;
    std::filesystem::rename(dir / "a", dir / "elsewhere", ec);
    EXPECT_TRUE(ec) << "another program renamed a folder the Dir holds";
    EXPECT_TRUE(std::filesystem::exists(dir / "a" / "b" / "c.txt"));

    ASSERT_TRUE(opened->rename("a", "z"));
    EXPECT_EQ(opened->stat("z/b/c.txt").value_or(platform::EntryInfo{}).type,
              platform::EntryType::regular);
    EXPECT_EQ(opened->stat("a/b/c.txt").value_or(platform::EntryInfo{}).type,
              platform::EntryType::missing);
    ASSERT_TRUE(opened->make_dirs("z/b/d/e"));
    EXPECT_TRUE(opened->remove_dir("z/b/d/e"));
    EXPECT_TRUE(opened->remove_dir("z/b/d"));
    ASSERT_TRUE(opened->make_dirs("p/q/r"));
    EXPECT_TRUE(opened->prune_empty("p", true));
    EXPECT_FALSE(std::filesystem::exists(dir / "p"));
    EXPECT_TRUE(opened->remove_tree("z"));
    EXPECT_FALSE(std::filesystem::exists(dir / "z"));
    // The same names again are new folders, walked to afresh.
    ASSERT_TRUE(opened->make_dirs("z/b"));
    EXPECT_EQ(opened->stat("z/b").value_or(platform::EntryInfo{}).type,
              platform::EntryType::directory);
}

} // namespace
} // namespace brimvale
