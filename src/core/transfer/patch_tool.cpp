#include "core/transfer/patch_tool.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <string_view>
#include <system_error>

#include <gio/gio.h>

#include "core/model/error.hpp"
#include "core/model/paths.hpp"
#include "core/model/text.hpp"
#include "core/platform/platform.hpp"

namespace brimvale {

namespace {

constexpr std::string_view tool_stem = "hpatchz";

bool is_present_file(const std::filesystem::path& path) {
    // A candidate whose metadata cannot be read counts as absent, so the error is dropped here.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

struct GBytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};

using BytesPtr = std::unique_ptr<GBytes, GBytesUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

std::string_view bytes_view(const BytesPtr& bytes) {
    if (!bytes) {
        return {};
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    return {data, size};
}

// How the child ended, in the words the player reads after "hpatchz exited with ".
std::string exit_status_text(GSubprocess* child) {
    if (g_subprocess_get_if_signaled(child)) {
        return "signal: " + std::to_string(g_subprocess_get_term_sig(child));
    }
    // Windows exit codes are unsigned 32-bit values that GLib hands over as an int.
    return exit_code_text(static_cast<std::uint32_t>(g_subprocess_get_exit_status(child)));
}

} // namespace

std::filesystem::path find_hpatchz(const std::filesystem::path& resources) {
    const std::string name = platform::program_file_name(tool_stem);
    const std::array<std::filesystem::path, 3> candidates = {
        resources / "bin" / name,
        resources / name,
        std::filesystem::path("bin") / name,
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
                 const std::filesystem::path& patch, const std::filesystem::path& out) {
    if (out.has_parent_path()) {
        create_directories_or_throw(out.parent_path());
    }

    // A bare file name means the file in the working directory, never a search of PATH.
    const std::filesystem::path program = tool.has_parent_path() ? tool : "." / tool;
    const std::string args[] = {program.string(), "-f", old_file.string(), patch.string(),
                                out.string()};
    const gchar* argv[] = {args[0].c_str(), args[1].c_str(), args[2].c_str(),
                           args[3].c_str(), args[4].c_str(), nullptr};

    const auto io_error = [&tool](GError* raw) {
        const ErrorPtr error(raw);
        return LauncherError::io(display_text(tool), std::string(error->message));
    };
    GError* raw_error = nullptr;
    const std::unique_ptr<GSubprocess, GObjectUnref> child(
        g_subprocess_newv(argv,
                          static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_INHERIT |
                                                        G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                        G_SUBPROCESS_FLAGS_STDERR_PIPE),
                          &raw_error));
    if (!child) {
        throw io_error(raw_error);
    }
    // Reads both pipes to their end while the child runs, so a talkative tool never blocks on a
    // full pipe, and returns once it has exited.
    GBytes* raw_stdout = nullptr;
    GBytes* raw_stderr = nullptr;
    const bool communicated = g_subprocess_communicate(child.get(), nullptr, nullptr, &raw_stdout,
                                                       &raw_stderr, &raw_error);
    const BytesPtr captured_stdout(raw_stdout);
    const BytesPtr captured_stderr(raw_stderr);
    if (!communicated) {
        throw io_error(raw_error);
    }

    if (g_subprocess_get_successful(child.get())) {
        return;
    }
    // The tool may have left a partial file; removing it is best effort.
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
    const std::string output = trim_unicode_space(to_utf8_lossy(bytes_view(captured_stdout)) +
                                                  to_utf8_lossy(bytes_view(captured_stderr)));
    throw LauncherError::patch_tool("hpatchz exited with " + exit_status_text(child.get()) + ": " +
                                    output);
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
