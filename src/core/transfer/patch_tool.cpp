#include "core/transfer/patch_tool.hpp"

#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/error.hpp"
#include "core/model/paths.hpp"
#include "core/model/text.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/process.hpp"

namespace brimvale {

namespace {

constexpr std::string_view tool_stem = "hpatchz";

bool is_present_file(const std::filesystem::path& path) {
    // A candidate whose metadata cannot be read counts as absent, so the error is dropped here.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// How the child ended, in the words the player reads after "hpatchz exited with ".
std::string exit_status_text(const platform::CapturedRun& run) {
    if (run.signaled) {
        return "signal: " + std::to_string(run.signal);
    }
    return exit_code_text(run.exit_code);
}

} // namespace

std::filesystem::path find_hpatchz(const std::filesystem::path& resources) {
    const std::string name = platform::program_file_name(tool_stem);
    // Only the launcher's own resource directory: a program found through the working directory
    // would be whatever sits in the folder the launcher was started from (a downloads folder, a
    // home folder), run with the player's rights.
    const std::array<std::filesystem::path, 2> candidates = {
        resources / "bin" / name,
        resources / name,
    };
    for (const auto& candidate : candidates) {
        if (is_present_file(candidate)) {
            return candidate;
        }
    }
    throw LauncherError::message(name + " is missing from this installation; " +
                                 std::string(platform::patch_tool_remedy()));
}

void run_hpatchz(const std::filesystem::path& tool, const std::filesystem::path& old_file,
                 const std::filesystem::path& patch, const std::filesystem::path& out,
                 std::optional<std::uint64_t> max_size, const platform::File* inherited) {
    if (out.has_parent_path()) {
        create_directories_or_throw(out.parent_path());
    }

    // A bare file name means the file in the working directory, never a search of PATH.
    const std::filesystem::path program = tool.has_parent_path() ? tool : "." / tool;
    std::vector<std::string> arguments = {program.string(), "-f"};
    if (max_size) {
        arguments.push_back("--max-size=" + std::to_string(*max_size));
    }
    arguments.insert(arguments.end(), {old_file.string(), patch.string(), out.string()});
    const auto ran = platform::run_captured(arguments, inherited);
    if (!ran) {
        throw LauncherError::io(tool, ran.error().code);
    }
    const platform::CapturedRun& run = *ran;
    if (run.succeeded()) {
        return;
    }
    // The tool may have left a partial file; removing it is best effort.
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
    const std::string output =
        trim_unicode_space(to_utf8_lossy(run.standard_output) + to_utf8_lossy(run.standard_error));
    throw LauncherError::patch_tool("hpatchz exited with " + exit_status_text(run) + ": " + output);
}

std::string exit_code_text(std::uint32_t code) {
    if ((code & 0x80000000U) != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code));
        return std::string("exit code: ") + hex;
    }
    return "exit code: " + std::to_string(code);
}

} // namespace brimvale
