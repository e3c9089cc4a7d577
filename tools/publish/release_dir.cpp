#include "release_dir.hpp"

#include <algorithm>
#include <system_error>

#include "core/model/error.hpp"
#include "core/model/portable_names.hpp"
#include "core/model/safe_join.hpp"
#include "core/model/text.hpp"
#include "failure.hpp"

namespace brimvale::dist {

namespace {

Failure unreadable(const std::filesystem::path& path, const std::error_code& ec) {
    return Failure("cannot read the release directory " + display_text(path) + ": " + ec.message());
}

ReleaseFile describe(const std::filesystem::path& dir, const std::filesystem::path& path,
                     const std::filesystem::file_status& status) {
    namespace fs = std::filesystem;
    if (!fs::is_regular_file(status)) {
        throw Failure(display_text(path) +
                      " is not a regular file; a release holds regular files only");
    }
    std::string relative = path.lexically_relative(dir).generic_string();
    if (!is_valid_utf8(relative)) {
        throw Failure("the path " + display_text(path) +
                      " is not valid UTF-8 and cannot be written in a manifest");
    }
    // The launcher joins every manifest path with these rules; a path it refuses would make the
    // whole release uninstallable, so it never reaches a manifest.
    try {
        static_cast<void>(safe_join(dir, relative));
    } catch (const LauncherError& e) {
        throw Failure("the launcher would refuse " + display_text(path) + ": " + e.display());
    }
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) {
        throw unreadable(path, ec);
    }
    constexpr auto exec_bits =
        fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    return {std::move(relative), path, size, (status.permissions() & exec_bits) != fs::perms::none};
}

// Players install on Windows: a release with a name it cannot hold, or two names it takes for
// one, would fail or lose files there. Every such path is named at once, in one line.
void require_windows_names(const std::filesystem::path& dir,
                           const std::vector<ReleaseFile>& files) {
    std::vector<std::string_view> paths;
    paths.reserve(files.size());
    for (const auto& file : files) {
        paths.push_back(file.path);
    }
    const std::vector<NameIssue> issues = windows_name_issues(paths);
    if (issues.empty()) {
        return;
    }
    std::string list;
    for (const auto& issue : issues) {
        list += (list.empty() ? "" : "; ") + printable(describe(issue));
    }
    throw Failure(display_text(dir) + " holds names that cannot exist on Windows: " + list);
}

} // namespace

std::vector<ReleaseFile> scan_release(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::status(dir, ec);
    if (ec) {
        throw unreadable(dir, ec);
    }
    if (!fs::is_directory(status)) {
        throw Failure("the release directory " + display_text(dir) + " is not a directory");
    }

    std::vector<ReleaseFile> files;
    // Symbolic links are not followed: a release is exactly the regular files below it.
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
    if (ec) {
        throw unreadable(dir, ec);
    }
    while (it != fs::recursive_directory_iterator()) {
        const fs::path path = it->path();
        const fs::file_status entry = it->symlink_status(ec);
        if (ec) {
            throw unreadable(path, ec);
        }
        if (fs::is_symlink(entry)) {
            throw Failure(display_text(path) +
                          " is a symbolic link; a release holds regular files only");
        }
        if (!fs::is_directory(entry)) {
            files.push_back(describe(dir, path, entry));
        }
        // Stepping into a directory opens it; a failure is that directory's.
        it.increment(ec);
        if (ec) {
            throw unreadable(path, ec);
        }
    }
    if (files.empty()) {
        throw Failure("the release directory " + display_text(dir) + " holds no files");
    }
    std::sort(files.begin(), files.end(),
              [](const ReleaseFile& a, const ReleaseFile& b) { return a.path < b.path; });
    require_windows_names(dir, files);
    return files;
}

} // namespace brimvale::dist
