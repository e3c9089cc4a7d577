#pragma once

// What the shared half of the platform layer and the system's half give each other. Only the
// layer's own files include this header.

#include <filesystem>
#include <system_error>
#include <vector>

#include "core/platform/result.hpp"

namespace brimvale::platform::internal {

// Given by the shared half.

/// The code of an entry that is a directory, a FIFO, a device or anything else but a regular
/// file where a regular file is needed. Its message is "not a regular file".
std::error_code not_regular_code();

/// An Error of the given reason, whatever the code would say.
Error error_as(Reason reason, std::string_view operation, std::filesystem::path path,
               std::error_code code);

/// The plain names of a relative path. A component that could step out of a directory ("..",
/// a root, or on Windows a drive or a stream name) makes the path invalid: nothing then.
bool split_relative(const std::filesystem::path& rel,
                    std::vector<std::filesystem::path::string_type>& out);

/// The path of the first `count` of `names`.
std::filesystem::path joined(const std::vector<std::filesystem::path::string_type>& names,
                             std::size_t count);

/// The portable reason of a value of std::errc (an errno value of the C library).
Reason errc_reason(int value) noexcept;

// Given by the system's half.

/// The portable reason of a code that is not the layer's own: the system's codes, and the C
/// library's (std::generic_category) ones.
Reason native_reason(const std::error_code& code) noexcept;

/// The characters that no plain name holds on this system: its separators (and on Windows the
/// colon of a drive or a stream).
extern const std::filesystem::path::value_type* const name_separators;

/// Renames `from` over `to` in one step, replacing a file there. The error names `to`.
Result<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

/// Removes the file `path`; best effort, for clean-ups whose failure nobody reports.
void remove_quietly(const std::filesystem::path& path) noexcept;

} // namespace brimvale::platform::internal
