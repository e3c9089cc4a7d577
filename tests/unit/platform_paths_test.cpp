// The contract of where things are (core/platform/paths.hpp): the user's data folder, this
// program, the names of programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/platform/paths.hpp"
#include "core/platform/text.hpp"

namespace brimvale::platform {
namespace {

#ifdef _WIN32
// equivalent compares the folders themselves, so a different spelling of LOCALAPPDATA still
// matches. The comparison is skipped when the variable is unset.
TEST(PlatformPaths, LocalAppDataIsTheKnownFolder) {
    const auto folder = local_app_data_dir();
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->is_absolute());
    EXPECT_TRUE(std::filesystem::is_directory(*folder));
    if (const char* variable = std::getenv("LOCALAPPDATA")) {
        EXPECT_TRUE(std::filesystem::equivalent(*folder, path_from_utf8(variable)));
    }
}
#else
// Sets an environment variable for one scope and restores it afterwards.
class Environment {
public:
    // The old value is copied before setenv overwrites it, so the destructor can restore it, or
    // unset the variable if it was absent. name_ is only a pointer, so the name must outlive the
    // object.
    Environment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value, 1);
    }
    // Copying is forbidden so that exactly one destructor restores the variable.
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;
    ~Environment() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// HOME is fixed to make the fallback predictable. Each XDG_DATA_HOME sits in its own scope, so it
// is restored before the next case. An absolute value is used as it is; a relative one falls back
// to $HOME/.local/share.
TEST(PlatformPaths, LocalAppDataFollowsTheXdgRules) {
    const Environment home("HOME", "/home/player");
    {
        const Environment xdg("XDG_DATA_HOME", "/data/home");
        EXPECT_EQ(local_app_data_dir().value_or(""), "/data/home");
    }
    {
        // A relative XDG_DATA_HOME is ignored, as the rules say.
        const Environment xdg("XDG_DATA_HOME", "relative");
        EXPECT_EQ(local_app_data_dir().value_or(""), "/home/player/.local/share");
    }
}
#endif

TEST(PlatformPaths, CurrentExecutableIsThisProgram) {
    const auto exe = current_executable();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(exe->is_absolute());
    // Comparing with program_file_name lets the .exe suffix match on Windows.
    EXPECT_EQ(exe->filename(), program_file_name("unit_tests"));
    EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
#ifndef _WIN32
    // /proc/self/exe is the kernel's link to the running program, so equivalence proves the path
    // is this process's image.
    EXPECT_TRUE(std::filesystem::equivalent(*exe, "/proc/self/exe"));
#endif
}

TEST(PlatformPaths, ProgramsAreNamedAsTheSystemNamesThem) {
#ifdef _WIN32
    EXPECT_EQ(program_file_name("hpatchz"), "hpatchz.exe");
#else
    EXPECT_EQ(program_file_name("hpatchz"), "hpatchz");
#endif
    EXPECT_EQ(patch_tool_remedy(), "build the hpatchz target before running");
}

} // namespace
} // namespace brimvale::platform
