#pragma once

#include <filesystem>
#include <string>

#include "core/platform/result.hpp"

namespace brimvale::platform {

/// Shows `dir` in the desktop's file manager. The error's message is the desktop's reason. On
/// Linux this is a library of its own (it needs GIO), which programs without a desktop leave out.
Result<void> open_in_file_manager(const std::filesystem::path& dir);

/// Opens the http or https address `url` in the player's default browser. The error's message
/// is the desktop's reason.
Result<void> open_in_browser(const std::string& url);

} // namespace brimvale::platform
