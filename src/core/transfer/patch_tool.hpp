#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/platform/files.hpp"

namespace brimvale {

/// The hpatchz program shipped with the launcher: "bin" in `resource_dir` (the directory of the
/// resources installed with the launcher), then `resource_dir` itself; never a program found
/// through the working directory. Throws Message when neither holds it.
std::filesystem::path find_hpatchz(const std::filesystem::path& resource_dir);

/// Runs `tool -f old_file patch out` and waits for it, creating `out`'s directory first. With
/// `max_size` (the size the caller expects of `out`), `--max-size=N` goes before the paths, so that
/// the tool refuses a patch that would make more. With `inherited`, the tool receives that open
/// file, and `old_file` is its name there (platform::inherited_file_name). Throws Io when that
/// directory cannot be created or the tool cannot be started, waited for or read; on a non-zero
/// exit deletes `out` and throws PatchTool with the tool's output. Blocks the calling thread. The
/// caller verifies `out`.
void run_hpatchz(const std::filesystem::path& tool, const std::filesystem::path& old_file,
                 const std::filesystem::path& patch, const std::filesystem::path& out,
                 std::optional<std::uint64_t> max_size = std::nullopt,
                 const platform::File* inherited = nullptr);

/// "exit code: N", N in decimal, or in hexadecimal with "0x" when its highest bit is set.
std::string exit_code_text(std::uint32_t code);

} // namespace brimvale
