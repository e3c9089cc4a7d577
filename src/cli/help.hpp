#pragma once

#include <optional>
#include <string>
#include <string_view>

// The texts of --help and --version, written so that help2man can turn them into the man page.
namespace brimvale::cli {

/// "brimvale-cli 1.0.2" and a line on what it belongs to.
std::string version_text();

/// The two usage lines and a pointer to --help, for wrong usage.
std::string usage_lines();

/// The whole help of the program.
std::string main_help();

/// The help of one verb, or nothing when `verb` is not one.
std::optional<std::string> verb_help(std::string_view verb);

} // namespace brimvale::cli
