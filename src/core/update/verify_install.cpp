#include "core/update/verify_install.hpp"

#include <algorithm>

#include "core/model/error.hpp"
#include "core/model/install_dir.hpp"
#include "core/model/safe_join.hpp"
#include "core/update/events.hpp"
#include "core/update/file_pass.hpp"

namespace brimvale {

namespace {

enum class Finding { intact, damaged, missing };

// Whether a failure to look at or open a tracked file means something else stands in its way
// (a link, a file where a folder belongs, a FIFO): that is damage, not a failure of the check.
bool stands_in_the_way(platform::Reason reason) {
    return reason == platform::Reason::is_link || reason == platform::Reason::not_directory ||
           reason == platform::Reason::not_regular || reason == platform::Reason::is_directory;
}

struct Judge {
    const platform::Dir& dir;
    const std::filesystem::path& shown_as;
    platform::FolderCursor folders;
    const CancelToken& cancel;

    Finding judge(const std::string& path, const TrackedFile& tracked,
                  const PassProgress& progress) {
        // A record that names a place outside the install directory, the directory itself or
        // the launcher's own files was not written by the launcher: nothing there is the file.
        try {
            safe_join(shown_as, path);
        } catch (const LauncherError&) {
            return Finding::damaged;
        }
        const auto inside = inside_path(path);
        if (inside.empty() || is_launcher_entry(inside)) {
            return Finding::damaged;
        }
        const auto info = folders.stat(inside);
        if (!info) {
            if (info.error().reason == platform::Reason::not_found) {
                return Finding::missing;
            }
            if (stands_in_the_way(info.error().reason)) {
                return Finding::damaged;
            }
            throw beneath_error(shown_as, info.error());
        }
        if (info->type == platform::EntryType::missing) {
            return Finding::missing;
        }
        // Another size cannot hold the recorded content: no need to read it.
        if (info->type != platform::EntryType::regular || info->size != tracked.size) {
            return Finding::damaged;
        }
        // Opened without following a link and without waiting on a FIFO that took the file's
        // place since the look above.
        auto file = dir.open_regular(inside);
        if (!file) {
            if (file.error().reason == platform::Reason::not_found) {
                return Finding::missing;
            }
            if (stands_in_the_way(file.error().reason)) {
                return Finding::damaged;
            }
            throw beneath_error(shown_as, file.error());
        }
        const std::string digest = hash_pass(*file, shown_as / inside, cancel, progress);
        return digest == tracked.sha256 ? Finding::intact : Finding::damaged;
    }
};

} // namespace

nlohmann::ordered_json to_json(const VerifyReport& report) {
    nlohmann::ordered_json out;
    out["version"] =
        report.version ? nlohmann::ordered_json(*report.version) : nlohmann::ordered_json(nullptr);
    out["checked"] = report.checked;
    out["damaged"] = report.damaged;
    out["missing"] = report.missing;
    return out;
}

VerifyReport verify_tracked(const platform::Dir& dir, const std::filesystem::path& shown_as,
                            const InstallState& installed, const CancelToken& cancel,
                            EventSink& events, std::string_view phase) {
    VerifyReport report;
    if (!installed.version.empty()) {
        report.version = installed.version;
    }
    std::uint64_t total = 0;
    for (const auto& entry : installed.files) {
        total += entry.second.size;
    }
    total = std::max<std::uint64_t>(total, 1);
    const std::uint64_t count = installed.files.size();

    Judge judge{dir, shown_as, platform::FolderCursor(dir), cancel};
    std::uint64_t index = 0;
    std::uint64_t done = 0;
    // std::map orders its keys byte-wise, so the lists come out sorted.
    for (const auto& entry : installed.files) {
        const std::string& path = entry.first;
        const TrackedFile& tracked = entry.second;
        if (cancel.load()) {
            throw LauncherError::message("cancelled");
        }
        ++index;
        bool told = false;
        const auto tell = [&](std::uint64_t bytes_done) {
            emit_progress(events, {std::string(phase), path, index, count, bytes_done, total,
                                   capped_percent(bytes_done, total)});
            told = true;
        };
        const Finding finding = judge.judge(path, tracked, [&](std::uint64_t passed) {
            tell(done + std::min(passed, tracked.size));
        });
        switch (finding) {
        case Finding::intact:
            ++report.checked;
            break;
        case Finding::damaged:
            ++report.checked;
            report.damaged.push_back(path);
            break;
        case Finding::missing:
            report.missing.push_back(path);
            break;
        }
        done += tracked.size;
        if (!told) {
            tell(done);
        }
    }
    return report;
}

VerifyReport verify_install(const std::filesystem::path& install_dir, const CancelToken& cancel,
                            EventSink& events) {
    require_valid_install_dir(install_dir);
    const auto dir = platform::Dir::open(install_dir);
    if (!dir) {
        if (dir.error().reason == platform::Reason::not_found) {
            return {};
        }
        throw LauncherError::io(install_dir, dir.error().code);
    }
    return verify_tracked(*dir, install_dir, load_install_state(*dir), cancel, events, "verify");
}

} // namespace brimvale
