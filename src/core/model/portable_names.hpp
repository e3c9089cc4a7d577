#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/manifest.hpp"

// The one rule for manifest paths that Windows cannot hold as written: names it treats as
// devices, alters (trailing dots and spaces), refuses (reserved and control characters), reads
// as something else (alternate data streams, short names), cannot fit next to the launcher's
// temporaries, or takes for another path of the same release (names that differ only by case) or
// for one of the launcher's own files beside the game.
// The publisher refuses such a release; the rule is pure and lives in the core so that the
// launcher's planning on Windows can ask the same question of a manifest.
namespace brimvale {

/// Why a manifest path cannot exist as written on Windows.
enum class NameProblem {
    /// A component is a device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, their
    /// superscript-digit forms, CONIN$, CONOUT$), with or without an extension.
    reserved_device,
    /// A component ends with a dot or a space, which Windows strips.
    trailing_dot_or_space,
    /// A component holds one of < > " | ? * \.
    forbidden_character,
    /// A component holds a character below U+0020.
    control_character,
    /// A component holds ":", which names an alternate data stream (or a drive).
    alternate_stream,
    /// A component has the form of a short (8.3) name such as LONG~1 or NAME~12.EXT, which can
    /// be another file's second name.
    short_name,
    /// A component is longer than `max_component_bytes` in UTF-8.
    too_long,
    /// The path, or a folder on its way, differs from another of the release only by case.
    case_twin,
    /// The path names, in any case, one of the launcher's own files in the install folder (its
    /// install state, that file's temporary, its lock), which Windows takes for that file.
    launcher_entry,
};

/// The longest component, in bytes of UTF-8, that leaves room for the temporary names written
/// beside a file within the 255 units file systems allow.
inline constexpr std::size_t max_component_bytes = 240;

/// One reason one path fails the rule.
struct NameIssue {
    /// The manifest path as given.
    std::string path;
    NameProblem problem = NameProblem::reserved_device;
    /// The offending component; for a case twin, the earlier path it collides with.
    std::string detail;

    bool operator==(const NameIssue&) const = default;
};

/// A short phrase for the problem, such as "a device name on Windows".
std::string_view problem_text(NameProblem problem) noexcept;

/// "{path}: {detail} is {problem}", or "{path} differs only by case from {other}".
std::string describe(const NameIssue& issue);

/// The problems of one component (a file or folder name) on Windows, in the order of
/// NameProblem; never `case_twin` or `launcher_entry`, which concern whole paths.
std::vector<NameProblem> windows_component_problems(std::string_view component);

/// Every issue of every path, in the order of `paths` (a path's own problems component by
/// component, then its case twin). Empty, "." and ".." components are left to safe_join.
std::vector<NameIssue> windows_name_issues(const std::vector<std::string_view>& paths);

/// The same for the files of a manifest.
std::vector<NameIssue> windows_name_issues(const std::vector<ManifestFile>& files);

/// The key under which Windows compares a name, for case-insensitive equality: every character
/// mapped to its simple uppercase and then its simple case folding (which covers Latin-1, the
/// Latin Extended blocks, Greek, Cyrillic and the other cased scripts), written as UTF-8. Bytes
/// that are not UTF-8 stay as they are.
std::string windows_case_key(std::string_view name);

} // namespace brimvale
