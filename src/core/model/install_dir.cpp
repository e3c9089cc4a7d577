/*
 * Helpers for the directory an install lives in. They map a manifest's slash-separated paths to
 * relative paths inside it, open and lock it through the platform layer, and remove directories an
 * update left empty. They also name and recognise kept copies of a file, and judge whether a
 * chosen directory is usable, including under Windows name rules. Platform failures become
 * LauncherError, with the failing relative path joined to the install directory. Callers open the
 * directory with open_install_dir and hand the resulting Dir to lock_install_dir and
 * prune_emptied.
 */
#include "core/model/install_dir.hpp"

#include <algorithm>

#include "core/model/install_state.hpp"
#include "core/model/paths.hpp"
#include "core/model/portable_names.hpp"
#include "core/model/safe_join.hpp"
#include "core/model/text.hpp"
#include "core/platform/text.hpp"
#include "core/platform/volume.hpp"

namespace brimvale {

// Splits on '/' and drops empty and "." segments, so "a//./b/" gives a/b and "" or "./" gives an
// empty path; ".." segments are kept, which is why tracked_inside runs safe_join first.
std::filesystem::path inside_path(std::string_view manifest_path) {
    std::filesystem::path inside;
    while (!manifest_path.empty()) {
        const auto slash = manifest_path.find('/');
        const std::string_view segment = manifest_path.substr(0, slash);
        if (!segment.empty() && segment != ".") {
            inside /= platform::path_from_utf8(segment);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        manifest_path.remove_prefix(slash + 1);
    }
    return inside;
}

std::optional<std::filesystem::path> tracked_inside(const std::filesystem::path& install_dir,
                                                    const std::string& path) {
    try {
        // safe_join is called only to see whether it throws; its result is discarded, and a throw
        // gives nothing.
        safe_join(install_dir, path);
    } catch (const LauncherError&) {
        return std::nullopt;
    }
    auto inside = inside_path(path);
    // A path with no segment left after cleaning, or one naming the launcher's own entry, is not
    // tracked either.
    if (inside.empty() || is_launcher_entry(inside)) {
        return std::nullopt;
    }
    return inside;
}

LauncherError beneath_error(const std::filesystem::path& install_dir,
                            const platform::Error& error) {
    // A non-empty error.path is joined to install_dir. Links and non-regular files get fixed
    // texts, and every other reason gives the system text for the error code.
    const auto where = error.path.empty() ? install_dir : install_dir / error.path;
    if (error.reason == platform::Reason::is_link) {
        return LauncherError::io(display_text(where), "is a symbolic link");
    }
    if (error.reason == platform::Reason::not_regular) {
        return LauncherError::io(display_text(where), "is not a regular file");
    }
    return LauncherError::io(where, error.code);
}

LauncherError in_use_error(std::string_view path) {
    return LauncherError::message("close Brimvale before updating: " + std::string(path) +
                                  " is in use");
}

platform::Dir open_install_dir(const std::filesystem::path& install_dir) {
    auto dir = platform::Dir::open(install_dir);
    if (!dir) {
        throw LauncherError::io(install_dir, dir.error().code);
    }
    return std::move(*dir);
}

platform::FileLock lock_install_dir(const platform::Dir& dir,
                                    const std::filesystem::path& install_dir) {
    auto lock = dir.lock(install_lock_file_name);
    if (!lock) {
        // A lock already held (Reason::in_use) means another update is running; any other failure
        // is reported through beneath_error.
        if (lock.error().reason == platform::Reason::in_use) {
            throw LauncherError::message("an update is already running");
        }
        throw beneath_error(install_dir, lock.error());
    }
    return std::move(*lock);
}

void prune_emptied(const platform::Dir& dir, std::filesystem::path inside) {
    // Removing a directory fails, as intended, while it holds anything; a link is never removed
    // as a directory.
    while (!inside.empty() && dir.remove_dir(inside).has_value()) {
        inside = inside.parent_path();
    }
}

namespace {

constexpr std::string_view kept_copy_infix = ".player-";
constexpr std::size_t kept_copy_digits = 8;
// The longest file name the common file systems take (in bytes here; on Windows the limit counts
// UTF-16 units, of which a name never has more than it has UTF-8 bytes).
constexpr std::size_t name_limit = 255;

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace

std::string kept_copy_name(std::string_view name, std::string_view sha256) {
    const std::size_t suffix = kept_copy_infix.size() + kept_copy_digits;
    // The suffix is 16 bytes, the 8-byte infix plus 8 digits, so a name longer than 239 bytes is
    // cut to 239 and then backed to the start of a UTF-8 character.
    if (name.size() + suffix > name_limit) {
        std::size_t keep = name_limit - suffix;
        // Not inside a character: back over the continuation bytes of the one cut.
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
            --keep;
        }
        name = name.substr(0, keep);
    }
    return std::string(name) + std::string(kept_copy_infix) +
           std::string(sha256.substr(0, kept_copy_digits));
}

bool is_kept_copy_name(std::string_view name) {
    const std::size_t suffix = kept_copy_infix.size() + kept_copy_digits;
    if (name.size() < suffix) {
        return false;
    }
    // Only the last 16 bytes are judged: the infix followed by eight lowercase hex digits.
    // Uppercase digits do not match, and anything before the suffix, even nothing, is accepted.
    const std::string_view tail = name.substr(name.size() - suffix);
    return tail.starts_with(kept_copy_infix) &&
           std::all_of(tail.begin() + kept_copy_infix.size(), tail.end(), is_lower_hex);
}

bool is_valid_install_dir(const std::filesystem::path& install_dir) {
    // Only an embedded NUL in the native string makes a path invalid; an empty path passes.
    return install_dir.native().find(std::filesystem::path::value_type{}) ==
           std::filesystem::path::string_type::npos;
}

void require_valid_install_dir(const std::filesystem::path& install_dir) {
    if (!is_valid_install_dir(install_dir)) {
        throw LauncherError::message("the install directory is not a valid path: " +
                                     display_text(install_dir));
    }
}

std::optional<std::string> windows_install_dir_problem(std::string_view install_dir) {
    const auto separator = [](char c) { return c == '/' || c == '\\'; };
    // Reads past the end as NUL, so the prefix and drive tests below need no length checks.
    const auto at = [&](std::size_t i) { return i < install_dir.size() ? install_dir[i] : '\0'; };
    // \\?\C:\x, \\.\C:\x and \??\C:\x reach the file system without the rules that strip
    // trailing dots and spaces and map device names, so they can make folders nothing else opens.
    if (separator(at(0)) &&
        ((separator(at(1)) && (at(2) == '?' || at(2) == '.')) || (at(1) == '?' && at(2) == '?')) &&
        separator(at(3))) {
        return std::string(install_dir) +
               " is a \\\\?\\ or \\\\.\\ path, which Windows reads without its rules for names";
    }
    std::string_view rest = install_dir;
    const char drive = at(0);
    // A drive letter must be followed by a separator: "C:games" is refused as drive-relative,
    // while "C:\games" goes on to be judged as "\games".
    if (((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z')) && at(1) == ':') {
        if (!separator(at(2))) {
            return std::string(install_dir) + " is relative to the current folder of drive " +
                   std::string(1, drive) + ":";
        }
        rest.remove_prefix(2);
    }
    while (!rest.empty()) {
        const auto end = std::find_if(rest.begin(), rest.end(), separator);
        const std::string_view name(rest.data(), static_cast<std::size_t>(end - rest.begin()));
        rest.remove_prefix(name.size() + (end == rest.end() ? 0 : 1));
        // Empty, "." and ".." components are skipped, not judged as names.
        if (name.empty() || name == "." || name == "..") {
            continue;
        }
        // The first remaining problem found is reported, naming the component it belongs to.
        for (const NameProblem problem : windows_component_problems(name)) {
            // A short name such as PROGRA~1 is a real second name of a folder, and a long one
            // fails with its own error where it is created.
            if (problem != NameProblem::short_name && problem != NameProblem::too_long) {
                return std::string(name) + " is " + std::string(problem_text(problem));
            }
        }
    }
    return std::nullopt;
}

void require_windows_install_dir(const std::filesystem::path& install_dir, bool windows_names) {
    if (!windows_names) {
        return;
    }
    if (const auto problem = windows_install_dir_problem(platform::path_to_utf8(install_dir))) {
        throw LauncherError::message("the install directory cannot be used on Windows: " +
                                     *problem);
    }
}

// True only when the channel's default directory has an id and either no directory is chosen or
// the chosen one has the same id. An unusable channel name, a missing default or an invalid chosen
// path gives false. The comparison is between the ids from platform::directory_id, not between
// path texts.
bool is_default_install_dir(const std::filesystem::path& data_dir, const Settings& settings) {
    if (!is_valid_folder_name(settings.channel)) {
        return false;
    }
    const auto own = default_install_dir(data_dir, settings.channel);
    const auto own_id = platform::directory_id(own, false);
    if (!own_id) {
        return false;
    }
    if (!settings.install_dir) {
        return true;
    }
    if (!is_valid_install_dir(*settings.install_dir)) {
        return false;
    }
    const auto chosen_id = platform::directory_id(*settings.install_dir, true);
    return chosen_id && *chosen_id == *own_id;
}

} // namespace brimvale
