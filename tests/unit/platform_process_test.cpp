// Detached starts and the executable's own path through POSIX: fork, sessions, /proc. The Windows
// forms are in tests/windows.
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "core/platform/platform.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace brimvale::platform {
namespace {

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
    const std::string line = wait_for_line(out);
    ASSERT_FALSE(line.empty());
    std::istringstream fields(line);
    unsigned long reported_pid = 0;
    pid_t session = 0;
    fields >> reported_pid >> session;
    EXPECT_EQ(reported_pid, pid);
    // A session of its own: no signal of the launcher's terminal reaches it.
    EXPECT_NE(session, ::getsid(0));
    EXPECT_EQ(line.substr(line.find(' ', line.find(' ') + 1) + 1),
              dir.path().string() + " first arg --second\n");
    // Adopted by init: never our child, so never our zombie.
    EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(StartDetached, ReportsAProgramThatCannotStart) {
    test::TempDir dir;
    // Repeated: the reason must arrive intact however the processes are scheduled.
    for (int attempt = 0; attempt < 50; ++attempt) {
        try {
            start_detached(dir / "missing", {}, dir.path());
            FAIL() << "no error";
        } catch (const std::system_error& e) {
            ASSERT_EQ(e.code(), std::errc::no_such_file_or_directory) << "attempt " << attempt;
        }
    }
    test::write_file(dir / "not-executable", "#!/bin/sh\n");
    EXPECT_THROW(start_detached(dir / "not-executable", {}, dir.path()), std::system_error);
    EXPECT_THROW(start_detached("/bin/true", {}, dir / "no-such-dir"), std::system_error);
}

TEST(CurrentExecutable, IsThisProgram) {
    const auto exe = current_executable();
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_EQ(exe.filename(), "unit_tests");
    EXPECT_TRUE(std::filesystem::equivalent(exe, "/proc/self/exe"));
}

} // namespace
} // namespace brimvale::platform
#endif
