#include "core/model/digest.hpp"
#include "core/platform/platform.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

using test::TempDir;

std::filesystem::path print_argv() {
    return platform::current_executable().parent_path() / "print_argv.exe";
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
    ASSERT_TRUE(run.succeeded()) << run.exit_code << run.standard_error;
    const auto printed = nlohmann::json::parse(run.standard_output);
    EXPECT_EQ(printed["argv"].get<std::vector<std::string>>(), awkward_arguments);
}

TEST(WindowsCommandLine, StartedProgramGetsItsArgumentsAndWorkingDirectory) {
    TempDir dir;
    const auto work = dir / "install dir";
    std::filesystem::create_directories(work);
    const auto report = dir / "argv.json";
    ASSERT_EQ(::_putenv_s("BRIMVALE_ARGV_FILE", platform::path_to_utf8(report).c_str()), 0);
    const auto pid = platform::start_detached(print_argv(), awkward_arguments, work);
    EXPECT_GT(pid, 0U);
    test::eventually([&] { return std::filesystem::exists(report); });
    ::_putenv_s("BRIMVALE_ARGV_FILE", "");
    ASSERT_TRUE(std::filesystem::exists(report));
    const auto printed = nlohmann::json::parse(test::read_file(report));
    EXPECT_EQ(printed["argv"].get<std::vector<std::string>>(), awkward_arguments);
    EXPECT_TRUE(std::filesystem::equivalent(
        platform::path_from_utf8(printed["cwd"].get<std::string>()), work));
}

TEST(WindowsCommandLine, AProgramThatCannotStartThrows) {
    TempDir dir;
    EXPECT_THROW(platform::start_detached(dir / "missing.exe", {}, dir.path()), std::system_error);
    EXPECT_THROW(platform::run_captured({platform::path_to_utf8(dir / "missing.exe")}),
                 std::system_error);
}

// SHA-256 through CNG: the standard's test vectors, and a digest fed in pieces equals the one of
// the whole.
TEST(WindowsDigest, Sha256ThroughTheSystem) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string million(1000000, 'a');
    Sha256 pieces;
    for (std::size_t at = 0; at < million.size(); at += 4093) {
        pieces.update(std::string_view(million).substr(at, 4093));
    }
    EXPECT_EQ(pieces.finish_hex(),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(WindowsFolders, LocalAppDataIsTheKnownFolder) {
    const auto folder = platform::local_app_data_dir();
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(folder->is_absolute());
    EXPECT_TRUE(std::filesystem::is_directory(*folder));
    if (const char* variable = std::getenv("LOCALAPPDATA")) {
        EXPECT_TRUE(std::filesystem::equivalent(*folder, platform::path_from_utf8(variable)));
    }
}

TEST(WindowsText, PathsConvertBetweenUtf8AndUtf16) {
    TempDir dir;
    const std::string name = "caf\xc3\xa9 \xe2\x9c\x93.txt";
    const auto path = platform::path_from_utf8(name);
    EXPECT_EQ(path.native(), L"caf\u00e9 \u2713.txt");
    EXPECT_EQ(platform::path_to_utf8(path), name);

    ASSERT_FALSE(platform::write_file(dir / path, "x", false));
    std::error_code ec;
    const auto opened = platform::Dir::open(dir.path(), ec);
    ASSERT_FALSE(ec);
    platform::BeneathError error;
    EXPECT_EQ(opened.list({}, error), std::vector<std::string>{name});
    EXPECT_FALSE(error);
}

// The system's own text for an error, as the Io texts carry it: code 5 (access denied) for a
// folder opened as a file to write, code 3 for a folder that is not there. (A read-only file
// would give code 5 too, but Wine lets root write it.)
TEST(WindowsErrors, SystemCodesAndTheirMessages) {
    TempDir dir;
    std::filesystem::create_directories(dir / "a folder");
    const struct {
        std::filesystem::path target;
        int code;
    } cases[] = {
        {dir / "a folder", 5},
        {dir / "no such folder" / "file.txt", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::path_to_utf8(c.target));
        const std::error_code ec = platform::write_file(c.target, "new", true);
        ASSERT_TRUE(ec);
        EXPECT_EQ(ec.category(), std::system_category());
        EXPECT_EQ(ec.value(), c.code);
        const std::string message = platform::error_message(ec);
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a folder"));
}

TEST(WindowsFiles, RenameOverAFileHeldOpenFailsAndKeepsBoth) {
    TempDir dir;
    test::write_file(dir / "game.exe", "old");
    test::write_file(dir / "game.exe.brimvaletmp", "new");
    std::error_code ec;
    const auto opened = platform::Dir::open(dir.path(), ec);
    ASSERT_FALSE(ec);
    {
        // The C runtime opens files without FILE_SHARE_DELETE, like a program that holds its
        // file open.
        std::ifstream holder(dir / "game.exe", std::ios::binary);
        ASSERT_TRUE(holder.is_open());
        const auto error = opened.rename("game.exe.brimvaletmp", "game.exe");
        ASSERT_TRUE(error);
        EXPECT_EQ(error.code.category(), std::system_category());
        EXPECT_TRUE(error.code.value() == 5 || error.code.value() == 32) << error.code.value();
        EXPECT_EQ(test::read_file(dir / "game.exe.brimvaletmp"), "new");
        EXPECT_EQ(test::read_file(dir / "game.exe"), "old");
    }
    EXPECT_FALSE(opened.rename("game.exe.brimvaletmp", "game.exe"));
    EXPECT_EQ(test::read_file(dir / "game.exe"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "game.exe.brimvaletmp"));
}

TEST(WindowsFiles, MapsRegularFilesAndRefusesFolders) {
    TempDir dir;
    test::write_file(dir / L"caf\u00e9", "mapped bytes");
    test::write_file(dir / "empty", "");
    std::filesystem::create_directory(dir / "folder");
    const struct {
        const char* name;
        std::filesystem::path path;
        std::string_view bytes;
        std::error_code error;
    } cases[] = {
        {"file", dir / L"caf\u00e9", "mapped bytes", {}},
        // The system cannot map an empty file; it is an empty view all the same.
        {"empty", dir / "empty", "", {}},
        {"folder", dir / "folder", "", platform::not_regular_file_error()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        const platform::File file = platform::File::open_regular(c.path, ec);
        EXPECT_EQ(ec, c.error) << platform::error_message(ec);
        if (ec) {
            continue;
        }
        std::uint64_t size = 1;
        EXPECT_FALSE(file.size(size));
        EXPECT_EQ(size, c.bytes.size());
        const platform::MappedFile mapped = platform::MappedFile::map(file, ec);
        EXPECT_FALSE(ec) << platform::error_message(ec);
        EXPECT_EQ(mapped.bytes(), c.bytes);
    }
    std::error_code ec;
    platform::File::open_regular(dir / "absent", ec);
    EXPECT_TRUE(platform::is_missing(ec)) << platform::error_message(ec);
}

TEST(WindowsFiles, APendingFileTakesTheTargetsPlaceOnlyWhenCommitted) {
    using Existing = platform::PendingFile::Existing;
    TempDir dir;
    const auto target = dir / L"n\u00ebw.exe";
    const auto entries = [&] {
        return std::distance(std::filesystem::directory_iterator(dir.path()),
                             std::filesystem::directory_iterator());
    };
    const auto pending = [&](std::string_view bytes) {
        std::error_code ec;
        platform::PendingFile file = platform::PendingFile::create(target, "tag", ec);
        EXPECT_FALSE(ec) << platform::error_message(ec);
        EXPECT_EQ(file.temporary().parent_path(), target.parent_path());
        EXPECT_EQ(file.temporary().filename().wstring().rfind(L".n\u00ebw.exe.tag-", 0), 0u);
        EXPECT_FALSE(file.write(bytes.data(), bytes.size()));
        return file;
    };

    { const platform::PendingFile abandoned = pending("abandoned"); }
    EXPECT_EQ(entries(), 0);

    platform::PendingFile first = pending("first");
    EXPECT_FALSE(first.commit(true, Existing::refuse));
    EXPECT_EQ(test::read_file(target), "first");
    {
        platform::PendingFile second = pending("second");
        EXPECT_EQ(second.commit(false, Existing::refuse), std::errc::file_exists);
    }
    EXPECT_EQ(test::read_file(target), "first");
    EXPECT_EQ(entries(), 1);

    platform::PendingFile third = pending("third");
    EXPECT_FALSE(third.commit(false, Existing::replace));
    EXPECT_EQ(test::read_file(target), "third");
    EXPECT_EQ(entries(), 1);
}

TEST(WindowsFiles, ALockIsHeldAgainstASecondHolder) {
    TempDir dir;
    bool held_elsewhere = true;
    const auto first = platform::FileLock::try_acquire(dir / "lock", held_elsewhere);
    EXPECT_FALSE(held_elsewhere);
    const auto second = platform::FileLock::try_acquire(dir / "lock", held_elsewhere);
    EXPECT_TRUE(held_elsewhere);
}

TEST(WindowsFiles, DeepTreesPassTheClassicPathLimit) {
    TempDir dir;
    std::filesystem::path deep;
    for (int i = 0; i < 12; ++i) {
        deep /= std::string(40, static_cast<char>('a' + i));
    }
    std::error_code ec;
    const auto opened = platform::Dir::open(dir.path(), ec);
    ASSERT_FALSE(ec);
    ASSERT_FALSE(opened.make_dirs(deep));
    platform::BeneathError error;
    auto file = opened.create_new(deep / "data.bin", error);
    ASSERT_FALSE(error);
    ASSERT_FALSE(file.write_all("12345", 5));
    ASSERT_FALSE(file.close());
    EXPECT_GT(platform::path_to_utf8(dir / deep / "data.bin").size(), 500U);
    const auto info = opened.stat(deep / "data.bin", error);
    EXPECT_EQ(info.type, platform::EntryType::regular);
    EXPECT_EQ(info.size, 5U);
    EXPECT_EQ(platform::file_metadata(dir / deep / "data.bin")->size, 5U);
    EXPECT_EQ(platform::read_file(dir / deep / "data.bin"), "12345");
    EXPECT_FALSE(opened.remove_tree(deep.begin()->native()));
    EXPECT_TRUE(opened.list({}, error).empty());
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
    platform::start_detached(app, {"--after-self-update"}, dir.path());
    ::_putenv_s("BRIMVALE_ARGV_FILE", "");
    ::_putenv_s("BRIMVALE_ARGV_WAIT", "");
    test::eventually([&] { return std::filesystem::exists(report); });
    ASSERT_TRUE(std::filesystem::exists(report)) << "the program did not start";

    EXPECT_FALSE(platform::replace_running_executable(dir / "staged", app, dir / "app.exe.tmp"));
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
    std::error_code ec;
    const auto opened = platform::Dir::open(dir / "install", ec);
    ASSERT_FALSE(ec);
    platform::BeneathError error;
    EXPECT_EQ(opened.stat("link", error).type, platform::EntryType::symlink);
    opened.open_regular("link/secret.txt", error);
    EXPECT_EQ(error.reason, platform::BeneathError::Reason::symlink);
    EXPECT_EQ(opened.make_dirs("link/new").reason, platform::BeneathError::Reason::symlink);
    EXPECT_EQ(opened.remove_file("link/secret.txt").reason,
              platform::BeneathError::Reason::symlink);
    bool held_elsewhere = false;
    opened.lock("link/.lock", held_elsewhere, error);
    EXPECT_EQ(error.reason, platform::BeneathError::Reason::symlink);
    EXPECT_FALSE(platform::directory_id(dir / "install" / "link", false).has_value());
    // Removing the link removes the link alone (Wine cannot remove its Unix link to a folder,
    // so only the untouched folder is checked).
    static_cast<void>(opened.remove_tree("link"));
    EXPECT_EQ(test::read_file(dir / "outside" / "secret.txt"), "outside");
    EXPECT_FALSE(std::filesystem::exists(dir / "outside" / "new"));
}

} // namespace
} // namespace brimvale
