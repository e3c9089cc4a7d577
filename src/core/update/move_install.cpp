#include "core/update/move_install.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/model/byte_size.hpp"
#include "core/model/error.hpp"
#include "core/model/install_dir.hpp"
#include "core/model/install_state.hpp"
#include "core/model/paths.hpp"
#include "core/model/text.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/disk_space.hpp"
#include "core/platform/text.hpp"
#include "core/platform/volume.hpp"
#include "core/update/events.hpp"
#include "core/update/file_pass.hpp"
#include "core/update/verify_install.hpp"

namespace brimvale {

namespace {

namespace fs = std::filesystem;

LauncherError refusal(std::string text) {
    return LauncherError::message(std::move(text));
}

// The path with its links resolved as far as it exists: a folder reached through a link is
// still the same folder when telling whether one lies in the other.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    auto real = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : real;
}

std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> parts;
    for (const auto& part : path) {
        if (!part.empty()) {
            parts.push_back(part);
        }
    }
    return parts;
}

// Whether `path` is `folder` or lies inside it, comparing whole names.
bool lies_in(const fs::path& path, const fs::path& folder) {
    const auto inner = components(path);
    const auto outer = components(folder);
    return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// The closest folder of `path` that exists: where the target's file system is asked about.
fs::path nearest_existing(fs::path path) {
    std::error_code ec;
    while (!fs::exists(path, ec) && path.has_relative_path()) {
        path = path.parent_path();
    }
    return path;
}

bool same_release(const InstallState& a, const InstallState& b) {
    return a.version == b.version && a.files.size() == b.files.size() &&
           std::equal(a.files.begin(), a.files.end(), b.files.begin(),
                      [](const auto& x, const auto& y) {
                          return x.first == y.first && x.second.sha256 == y.second.sha256;
                      });
}

enum class Target { absent, empty, same_release };

struct TargetLook {
    Target kind = Target::absent;
    platform::Dir dir;
    InstallState state;
};

TargetLook look_at_target(const fs::path& to, const InstallState& installed) {
    TargetLook look;
    std::error_code ec;
    // Following links: the folder the player chose may be reached through one.
    const auto status = fs::status(to, ec);
    if (status.type() == fs::file_type::not_found) {
        return look;
    }
    if (ec) {
        throw LauncherError::io(to, ec);
    }
    if (status.type() != fs::file_type::directory) {
        throw refusal("cannot move the game to " + display_text(to) + ": it is not a folder");
    }
    look.dir = open_install_dir(to);
    const auto names = look.dir.list({});
    if (!names) {
        throw LauncherError::io(to, names.error().code);
    }
    if (names->empty()) {
        look.kind = Target::empty;
        return look;
    }
    look.state = load_install_state(look.dir);
    if (!look.state.version.empty() && same_release(look.state, installed)) {
        look.kind = Target::same_release;
        return look;
    }
    throw refusal("cannot move the game to " + display_text(to) +
                  ": the folder is not empty; choose an empty or a new folder");
}

// Whether the folder holds nothing but the game: the tracked files, the launcher's own entries
// and folders. Only then may it be renamed as a whole; anything else there is the player's.
bool walk_holds_only(const platform::Dir& dir, const fs::path& rel,
                     const std::set<std::string>& tracked) {
    const auto names = dir.list(rel);
    if (!names) {
        return false;
    }
    for (const auto& name : *names) {
        const auto child = rel / platform::path_from_utf8(name);
        const auto info = dir.stat(child);
        if (!info) {
            return false;
        }
        if (info->type == platform::EntryType::directory) {
            if (!walk_holds_only(dir, child, tracked)) {
                return false;
            }
        } else if (!is_launcher_entry(child) && !tracked.contains(platform::path_to_utf8(child))) {
            return false;
        }
    }
    return true;
}

bool holds_only_the_game(const platform::Dir& dir, const fs::path& install_dir,
                         const InstallState& installed) {
    std::set<std::string> tracked;
    for (const auto& entry : installed.files) {
        if (const auto inside = tracked_inside(install_dir, entry.first)) {
            tracked.insert(platform::path_to_utf8(*inside));
        }
    }
    return walk_holds_only(dir, {}, tracked);
}

void require_free_space(const fs::path& to, const InstallState& installed) {
    std::uint64_t needed = 0;
    for (const auto& entry : installed.files) {
        needed += entry.second.size;
    }
    const auto free = platform::free_space(to);
    if (free && *free < needed) {
        throw refusal("not enough free space in " + display_text(to) + ": " + format_bytes(needed) +
                      " needed, " + format_bytes(*free) + " free");
    }
}

// Progress events of the phase "move", counted over the tracked files and their sizes.
class MoveProgress {
public:
    MoveProgress(EventSink& events, const InstallState& installed)
        : events_(events), count_(installed.files.size()) {
        for (const auto& entry : installed.files) {
            total_ += entry.second.size;
        }
        total_ = std::max<std::uint64_t>(total_, 1);
    }

    void start(const std::string& file) {
        ++index_;
        file_ = file;
        told_ = false;
    }
    void passed(std::uint64_t bytes, std::uint64_t size) { tell(done_ + std::min(bytes, size)); }
    void finish(std::uint64_t size) {
        done_ += size;
        if (!told_) {
            tell(done_);
        }
    }
    void all_at_once() {
        emit_progress(events_, {"move", "", count_, count_, total_, total_, 100.0});
    }

private:
    void tell(std::uint64_t bytes_done) {
        emit_progress(events_, {"move", file_, index_, count_, bytes_done, total_,
                                capped_percent(bytes_done, total_)});
        told_ = true;
    }

    EventSink& events_;
    std::uint64_t count_;
    std::uint64_t total_ = 0;
    std::uint64_t index_ = 0;
    std::uint64_t done_ = 0;
    std::string file_;
    bool told_ = false;
};

bool stands_in_the_way(platform::Reason reason) {
    return reason == platform::Reason::not_found || reason == platform::Reason::is_link ||
           reason == platform::Reason::not_directory || reason == platform::Reason::not_regular ||
           reason == platform::Reason::is_directory;
}

bool owner_may_execute(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    return !ec && (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// Renames the folder as a whole. False when the two lie on different file systems after all
// (a bind mount, say), with nothing changed; the caller copies then.
bool rename_folder(const fs::path& from, const fs::path& to, Target kind, MoveProgress& progress,
                   const std::function<void()>& switch_setting) {
    std::error_code ec;
    const auto restore_target = [&] {
        if (kind == Target::empty) {
            std::error_code ignored;
            fs::create_directory(to, ignored);
        }
    };
    if (kind == Target::empty) {
        // On Windows a folder cannot be renamed over another, even an empty one.
        fs::remove(to, ec);
        if (ec) {
            throw LauncherError::io(to, ec);
        }
    }
    fs::create_directories(to.parent_path(), ec);
    if (!ec) {
        fs::rename(from, to, ec);
    }
    if (ec) {
        restore_target();
        if (platform::reason_of(ec) == platform::Reason::cross_device) {
            return false;
        }
        throw LauncherError::io(from, ec);
    }
    progress.all_at_once();
    try {
        switch_setting();
    } catch (...) {
        std::error_code ignored;
        fs::rename(to, from, ignored);
        if (!ignored) {
            restore_target();
        }
        throw;
    }
    return true;
}

// Copies one tracked file into the target and reads the copy back. Gives the record of the copy
// when its content is the recorded one, nothing when it is not (or when no regular file stands
// at the source: nothing is copied then). `copied` gets every file created in the target.
std::optional<TrackedFile> copy_file(const platform::Dir& src, const fs::path& from,
                                     const platform::Dir& dest, const fs::path& to,
                                     const fs::path& inside, const std::string& path,
                                     const TrackedFile& tracked, const CancelToken& cancel,
                                     MoveProgress& progress, std::vector<fs::path>& copied) {
    // Opened without following a link, and a FIFO in the file's place is refused at once.
    auto in = src.open_regular(inside);
    if (!in) {
        if (stands_in_the_way(in.error().reason)) {
            return std::nullopt;
        }
        throw beneath_error(from, in.error());
    }
    if (const auto made = dest.make_dirs(inside.parent_path()); !made) {
        throw beneath_error(to, made.error());
    }
    auto out = dest.create_new(inside);
    if (!out) {
        throw beneath_error(to, out.error());
    }
    copied.push_back(inside);
    const std::string digest =
        copy_pass(*in, from / inside, *out, to / inside, cancel,
                  [&](std::uint64_t bytes) { progress.passed(bytes, tracked.size); });
    if (owner_may_execute(from / inside)) {
        if (const auto made = out->make_executable(); !made) {
            throw LauncherError::io(to / inside, made.error().code);
        }
    }
    if (const auto closed = out->close(); !closed) {
        throw LauncherError::io(to / inside, closed.error().code);
    }
    // What the target holds must be what was read.
    auto back = dest.open_regular(inside);
    if (!back) {
        throw beneath_error(to, back.error());
    }
    const std::string again = hash_pass(*back, to / inside, cancel, {});
    if (again != digest) {
        throw LauncherError::hash_mismatch(path, digest, again);
    }
    if (digest != tracked.sha256) {
        return std::nullopt;
    }
    const auto placed = dest.stat(inside);
    if (!placed) {
        throw beneath_error(to, placed.error());
    }
    return TrackedFile{tracked.sha256, placed->size, placed->mtime};
}

// Takes back a copy that did not complete: the target is left as it was found.
void undo_copy(platform::Dir& dest, const fs::path& to, const std::vector<fs::path>& copied,
               bool created) {
    for (const auto& inside : copied) {
        static_cast<void>(dest.remove_file(inside));
        prune_emptied(dest, inside.parent_path());
    }
    static_cast<void>(dest.remove_file(install_state_file_name));
    static_cast<void>(dest.remove_file(install_state_temp_name));
    dest = platform::Dir();
    if (created) {
        std::error_code ignored;
        fs::remove(to, ignored);
    }
}

// Removes the old copy once the new one is in force: the files given, the install state, the
// lock and the folders this empties; the old folder itself when nothing else is left in it.
// Best effort: the game has moved already, and what stays is told of in a log event.
void remove_old_copy(platform::Dir& src, const fs::path& from, const fs::path& to,
                     const std::vector<fs::path>& files, EventSink& events) {
    std::size_t left = 0;
    for (const auto& inside : files) {
        if (src.remove_file(inside)) {
            prune_emptied(src, inside.parent_path());
        } else {
            ++left;
        }
    }
    if (!src.remove_file(install_state_file_name)) {
        ++left;
    }
    static_cast<void>(src.remove_file(install_state_temp_name));
    static_cast<void>(src.remove_file(install_lock_file_name));
    src = platform::Dir();
    if (left > 0) {
        emit_log(events, LogEvent{"moved the game to " + display_text(to) + ", but " +
                                  std::to_string(left) + " files of the old copy in " +
                                  display_text(from) + " could not be removed"});
    }
    std::error_code ec;
    if (fs::symlink_status(from, ec).type() == fs::file_type::directory) {
        fs::remove(from, ec); // only when empty: the player's own files keep it
    }
}

} // namespace

MoveWay move_install(const fs::path& from, const fs::path& to, const CancelToken& cancel,
                     EventSink& events, const std::function<void()>& switch_setting) {
    require_valid_install_dir(from);
    require_valid_install_dir(to);
    platform::Dir src;
    if (auto opened = platform::Dir::open(from)) {
        src = std::move(*opened);
    } else if (opened.error().reason != platform::Reason::not_found) {
        throw LauncherError::io(from, opened.error().code);
    }
    const InstallState installed = src.is_open() ? load_install_state(src) : InstallState{};
    if (installed.version.empty()) {
        throw refusal("no game is installed in " + display_text(from));
    }
    const auto from_id = platform::directory_id(from, true);
    const auto to_id = platform::directory_id(to, true);
    const auto real_from = resolved(from);
    const auto real_to = resolved(to);
    if (real_from == real_to || (from_id && to_id && *from_id == *to_id)) {
        throw refusal("the game is already in " + display_text(to));
    }
    if (lies_in(real_to, real_from)) {
        throw refusal("cannot move the game into a folder inside it: " + display_text(to));
    }
    if (lies_in(real_from, real_to)) {
        throw refusal("cannot move the game into a folder that holds it: " + display_text(to));
    }
    TargetLook target = look_at_target(to, installed);
    MoveProgress progress(events, installed);

    if (target.kind == Target::same_release) {
        std::optional<platform::FileLock> lock = lock_install_dir(src, from);
        const VerifyReport report =
            verify_tracked(target.dir, to, target.state, cancel, events, "move");
        if (!report.damaged.empty() || !report.missing.empty()) {
            throw refusal("cannot move the game to " + display_text(to) + ": it holds release " +
                          installed.version + ", but " +
                          std::to_string(report.damaged.size() + report.missing.size()) +
                          " of its files are damaged or missing");
        }
        switch_setting();
        std::vector<fs::path> files;
        for (const auto& entry : installed.files) {
            if (const auto inside = tracked_inside(from, entry.first)) {
                files.push_back(*inside);
            }
        }
        lock.reset();
        remove_old_copy(src, from, to, files, events);
        return MoveWay::reused;
    }

    // A folder reached through a link is not renamed: that would move the link, not the game.
    std::error_code ec;
    const bool real_folder = fs::symlink_status(from, ec).type() == fs::file_type::directory;
    const auto from_fs = platform::file_system_id(from);
    const auto to_fs = platform::file_system_id(nearest_existing(to));
    // Nor is a target that is a link: the game would take the link's place.
    const bool real_target = target.kind == Target::absent ||
                             fs::symlink_status(to, ec).type() == fs::file_type::directory;
    if (real_folder && real_target && from_fs && to_fs && *from_fs == *to_fs &&
        holds_only_the_game(src, from, installed)) {
        if (cancel.load()) {
            throw LauncherError::message("cancelled");
        }
        // Nothing may hold the folders open while they are renamed (Windows refuses then).
        src = platform::Dir();
        target.dir = platform::Dir();
        if (rename_folder(from, to, target.kind, progress, switch_setting)) {
            return MoveWay::renamed;
        }
        src = open_install_dir(from);
    }

    require_free_space(to, installed);
    std::optional<platform::FileLock> lock = lock_install_dir(src, from);
    const bool created = target.kind == Target::absent;
    create_directories_or_throw(to);
    platform::Dir dest = open_install_dir(to);
    std::vector<fs::path> copied;
    InstallState moved = installed;
    moved.files.clear();
    try {
        for (const auto& [path, tracked] : installed.files) {
            if (cancel.load()) {
                throw LauncherError::message("cancelled");
            }
            progress.start(path);
            if (const auto inside = tracked_inside(from, path)) {
                if (auto entry = copy_file(src, from, dest, to, *inside, path, tracked, cancel,
                                           progress, copied)) {
                    moved.files[path] = *entry;
                }
            }
            progress.finish(tracked.size);
        }
        save_install_state(dest, to, moved);
        // The new copy reaches stable storage before anything of the old one goes.
        std::vector<fs::path> written = copied;
        written.emplace_back(install_state_file_name);
        if (const auto flushed = dest.flush_to_disk(written); !flushed) {
            throw beneath_error(to, flushed.error());
        }
        switch_setting();
    } catch (...) {
        undo_copy(dest, to, copied, created);
        throw;
    }
    lock.reset();
    remove_old_copy(src, from, to, copied, events);
    return MoveWay::copied;
}

} // namespace brimvale
