// The contract of child processes (core/platform/process.hpp). Sessions, /bin/sh and signals are
// POSIX; the Windows command-line rules are checked in tests/windows with a program that prints
// its arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/platform/files.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/process.hpp"
#include "core/platform/text.hpp"
#include "support/eventually.hpp"
#include "support/platform_reason.hpp"
#include "support/temp_dir.hpp"

namespace brimvale::platform {
namespace {

TEST(StartDetached, ReportsAProgramThatCannotStart) {
    test::TempDir dir;
    const auto missing = dir / program_file_name("missing");
#ifdef _WIN32
    constexpr int attempts = 1;
#else
    // Repeated: the reason must arrive intact however the processes are scheduled.
    constexpr int attempts = 50;
#endif
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const auto started = start_detached(missing, {}, dir.path());
        ASSERT_FALSE(started) << "attempt " << attempt;
        ASSERT_EQ(started.error().reason, Reason::not_found) << "attempt " << attempt;
        ASSERT_EQ(started.error().path, missing);
    }
#ifndef _WIN32
    test::write_file(dir / "not-executable", "#!/bin/sh\n");
    EXPECT_FALSE(start_detached(dir / "not-executable", {}, dir.path()));
#endif
    const auto self = current_executable();
    ASSERT_TRUE(self);
    EXPECT_FALSE(start_detached(*self, {"--gtest_list_tests"}, dir / "no-such-dir"));
}

TEST(RunCaptured, ReadsWhatTheProgramWritesAndHowItEnded) {
    // This very program, asked for the list of these tests: its output arrives whole.
    const auto self = current_executable();
    ASSERT_TRUE(self);
    const auto listed =
        run_captured({path_to_utf8(*self), "--gtest_list_tests", "--gtest_filter=RunCaptured.*"});
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_TRUE(listed->succeeded());
    EXPECT_NE(listed->standard_output.find("ReadsWhatTheProgramWritesAndHowItEnded"),
              std::string::npos)
        << listed->standard_output;

    test::TempDir dir;
    const auto missing = run_captured({path_to_utf8(dir / program_file_name("missing"))});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().reason, Reason::not_found);
    EXPECT_EQ(test::failure_reason(run_captured({})), Reason::invalid);
}

TEST(RunCaptured, HandsOverTheOneOpenFileItIsGivenAndNoOther) {
    test::TempDir dir;
    test::write_file(dir / "given", "given content");
    test::write_file(dir / "kept", "kept content");
    auto given = File::open_regular(dir / "given");
    auto kept = File::open_regular(dir / "kept");
    ASSERT_TRUE(given && kept);
    const auto name = inherited_file_name(*given);
#ifdef _WIN32
    // A Windows program opens no inherited handle by a name: callers hand over a copy instead.
    EXPECT_FALSE(name);
#else
    ASSERT_TRUE(name);
    const auto other = inherited_file_name(*kept);
    ASSERT_TRUE(other);
    // The child reads the file through the descriptor, whatever became of its name and folder
    // since it was opened; the other open file never reaches it.
    std::filesystem::rename(dir / "given", dir / "renamed");
    std::filesystem::remove(dir / "renamed");
    const auto ran = run_captured(
        {"/bin/sh", "-c", R"(cat "$1"; test -e "$2" && echo " leaked")", "sh", *name, *other},
        &*given);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->standard_output, "given content");
    // Only in that child: a program started after it does not hold the file.
    const auto later =
        run_captured({"/bin/sh", "-c", R"(test -e "$1" && echo leaked)", "sh", *name});
    ASSERT_TRUE(later);
    EXPECT_EQ(later->standard_output, "");
#endif
}

#ifndef _WIN32
// Waits until `path` holds a complete line written by a detached program.
std::string wait_for_line(const std::filesystem::path& path) {
    std::string text;
    test::eventually([&] {
        text = test::read_file(path);
        return !text.empty() && text.back() == '\n';
    });
    return text.ends_with('\n') ? text : std::string();
}

TEST(StartDetached, RunsTheProgramWithItsArgumentsInItsDirectoryOutsideOurChildren) {
    test::TempDir dir;
    const auto out = dir / "out";
    // The program reports its process id, session, directory and arguments.
    const auto pid = start_detached(
        "/bin/sh",
        {"-c",
         R"(echo "$$ $(ps -o sid= -p $$ | tr -d ' ') $(pwd) $1 $2" > out.tmp; mv out.tmp out)",
         "sh", "first arg", "--second"},
        dir.path());
    ASSERT_TRUE(pid);
    const std::string line = wait_for_line(out);
    ASSERT_FALSE(line.empty());
    std::istringstream fields(line);
    unsigned long reported_pid = 0;
    pid_t session = 0;
    fields >> reported_pid >> session;
    EXPECT_EQ(reported_pid, *pid);
    // A session of its own, which it leads: no signal of the launcher's terminal reaches it.
    EXPECT_NE(session, ::getsid(0));
    EXPECT_EQ(static_cast<unsigned long>(session), *pid);
    EXPECT_EQ(line.substr(line.find(' ', line.find(' ') + 1) + 1),
              dir.path().string() + " first arg --second\n");
    // Adopted by init: never our child, so never our zombie.
    EXPECT_EQ(::waitpid(static_cast<pid_t>(*pid), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(RunCaptured, DrainsBothStreamsAndTellsAnExitFromASignal) {
    // More than a pipe holds on each stream, so a reader of one stream alone would hang.
    const auto talkative = run_captured({"/bin/sh", "-c",
                                         "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; "
                                         "exit 3"});
    ASSERT_TRUE(talkative);
    EXPECT_EQ(talkative->standard_output.size(), 300000u);
    EXPECT_EQ(talkative->standard_error.size(), 200000u);
    EXPECT_FALSE(talkative->signaled);
    EXPECT_EQ(talkative->exit_code, 3u);
    EXPECT_FALSE(talkative->succeeded());

    const auto killed = run_captured({"/bin/sh", "-c", "kill -TERM $$"});
    ASSERT_TRUE(killed);
    EXPECT_TRUE(killed->signaled);
    EXPECT_EQ(killed->signal, 15);
    EXPECT_FALSE(killed->succeeded());
}
#endif

} // namespace
} // namespace brimvale::platform
