#include "core/platform/dir.hpp"

#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/platform/common/internal.hpp"
#include "core/platform/posix/native.hpp"

namespace brimvale::platform {

using posix::code_of;
using posix::raw;

namespace {

using Names = std::vector<std::string>;

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::int64_t mtime_of(const struct stat& info) {
    const std::int64_t seconds = info.st_mtim.tv_sec;
    return seconds < 0 ? 0 : seconds;
}

EntryType type_of(mode_t mode) {
    if (S_ISREG(mode)) {
        return EntryType::regular;
    }
    if (S_ISDIR(mode)) {
        return EntryType::directory;
    }
    if (S_ISLNK(mode)) {
        return EntryType::symlink;
    }
    return EntryType::other;
}

EntryInfo entry_of(const struct stat& info) {
    return {type_of(info.st_mode), static_cast<std::uint64_t>(info.st_size), mtime_of(info)};
}

Error error_at(std::string_view operation, int code, std::filesystem::path at) {
    return error_of(operation, std::move(at), code_of(code));
}

Error link_at(std::string_view operation, std::filesystem::path at) {
    return internal::error_as(Reason::is_link, operation, std::move(at), code_of(ELOOP));
}

Error invalid_path(const std::filesystem::path& rel) {
    return error_at("resolve", EINVAL, rel);
}

// Explains why `name` in `dir` could not be opened as a directory: a link is named as such.
Error explain(int dir, const std::string& name, int code, std::filesystem::path at) {
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        return link_at("open", std::move(at));
    }
    return error_at("open", code, std::move(at));
}

std::atomic<bool> openat2_missing{false};

// Opens the directory reached through the first `count` names below `root`, following no link;
// with `create`, missing directories are made on the way.
Result<Handle> open_below(int root, const Names& names, std::size_t count, bool create) {
    if (count == 0) {
        Handle fd(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.is_open()) {
            return error_at("open", errno, {});
        }
        return fd;
    }
    if (!openat2_missing.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const std::string path = internal::joined(names, count).native();
        const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
        if (fd >= 0) {
            return Handle(fd);
        }
        if (errno == ENOSYS || errno == EPERM) {
            openat2_missing.store(true, std::memory_order_relaxed);
        }
        // Otherwise the walk below finds the entry concerned, or creates what is missing.
    }
    Handle current(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.is_open()) {
        return error_at("open", errno, {});
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& name = names[i];
        int next = ::openat(raw(current), name.c_str(), directory_flags);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(raw(current), name.c_str(), 0755) != 0 && errno != EEXIST) {
                return error_at("create", errno, internal::joined(names, i + 1));
            }
            next = ::openat(raw(current), name.c_str(), directory_flags);
        }
        if (next < 0) {
            return explain(raw(current), name, errno, internal::joined(names, i + 1));
        }
        current = Handle(next);
    }
    return current;
}

// The directory holding the entry `rel` names, and the entry's own name. An entry right in
// `root` is reached through `root` itself; one further down through its folder, opened.
struct Leaf {
    Handle opened;
    int parent = -1;
    std::string name;
    std::filesystem::path rel;
};

Result<Leaf> open_leaf(int root, const std::filesystem::path& rel) {
    Names names;
    if (!internal::split_relative(rel, names) || names.empty()) {
        return invalid_path(rel);
    }
    if (names.size() == 1) {
        return Leaf{Handle(), root, names.back(), internal::joined(names, names.size())};
    }
    auto parent = open_below(root, names, names.size() - 1, false);
    if (!parent) {
        return std::move(parent).error();
    }
    const int parent_fd = raw(*parent);
    return Leaf{std::move(*parent), parent_fd, names.back(), internal::joined(names, names.size())};
}

// The names in `dir`; `failure` is the errno of a listing that failed, else 0.
Names names_in(int dir, int& failure) {
    Names names;
    failure = 0;
    const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* stream = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (stream == nullptr) {
        failure = errno;
        if (copy >= 0) {
            ::close(copy);
        }
        return names;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    failure = errno;
    ::closedir(stream);
    return names;
}

// Empties `dir` following no link; the first failure is returned, the rest is still tried.
Result<void> clear_directory(int dir, const std::filesystem::path& at) {
    int failure = 0;
    Result<void> first;
    const auto note = [&first](Error error) {
        if (first) {
            first = std::move(error);
        }
    };
    for (const auto& name : names_in(dir, failure)) {
        struct stat info {};
        if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            note(error_at("stat", errno, at / name));
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            const Handle child(::openat(dir, name.c_str(), directory_flags));
            if (!child.is_open()) {
                note(explain(dir, name, errno, at / name));
                continue;
            }
            if (auto cleared = clear_directory(raw(child), at / name); !cleared) {
                note(std::move(cleared).error());
                continue;
            }
            if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
                note(error_at("remove", errno, at / name));
            }
        } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
            note(error_at("remove", errno, at / name));
        }
    }
    if (failure != 0) {
        note(error_at("list", failure, at));
    }
    return first;
}

void prune_directory(int dir) {
    int failure = 0;
    for (const auto& name : names_in(dir, failure)) {
        const Handle child(::openat(dir, name.c_str(), directory_flags));
        if (!child.is_open()) {
            continue; // not a directory, or a link: neither is pruned
        }
        prune_directory(raw(child));
        ::unlinkat(dir, name.c_str(), AT_REMOVEDIR); // fails, as intended, unless empty
    }
}

} // namespace

Result<Dir> Dir::open(const std::filesystem::path& path) {
    // The system would read a path with a NUL as the shorter path before it: another folder.
    if (path.native().find('\0') != std::string::npos) {
        return error_at("open", EINVAL, path);
    }
    Dir dir(Handle(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!dir.is_open()) {
        return error_at("open", errno, path);
    }
    return dir;
}

Result<EntryInfo> Dir::stat(const std::filesystem::path& rel) const {
    struct stat info {};
    Names names;
    if (internal::split_relative(rel, names) && names.empty()) {
        if (::fstat(raw(handle_), &info) != 0) {
            return error_at("stat", errno, {});
        }
        return entry_of(info);
    }
    auto leaf = open_leaf(raw(handle_), rel);
    if (!leaf) {
        if (leaf.error().reason == Reason::not_found) {
            return EntryInfo{};
        }
        return std::move(leaf).error();
    }
    if (::fstatat(leaf->parent, leaf->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return EntryInfo{};
        }
        return error_at("stat", errno, leaf->rel);
    }
    return entry_of(info);
}

Result<File> Dir::open_regular(const std::filesystem::path& rel) const {
    auto leaf = open_leaf(raw(handle_), rel);
    if (!leaf) {
        return std::move(leaf).error();
    }
    const auto refuse = [&](const struct stat& info) {
        return S_ISLNK(info.st_mode) ? link_at("open", leaf->rel)
                                     : internal::error_as(Reason::not_regular, "open", leaf->rel,
                                                          internal::not_regular_code());
    };
    // Looked at before it is opened: opening a device can have effects of its own.
    struct stat info {};
    if (::fstatat(leaf->parent, leaf->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return error_at("stat", errno, leaf->rel);
    }
    if (!S_ISREG(info.st_mode)) {
        return refuse(info);
    }
    // O_NONBLOCK: should a FIFO take the file's place in the meantime, the open does not wait.
    File file(Handle(::openat(leaf->parent, leaf->name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)));
    if (!file.is_open()) {
        return errno == ELOOP ? link_at("open", leaf->rel) : error_at("open", errno, leaf->rel);
    }
    if (::fstat(raw(file.handle_), &info) != 0) {
        return error_at("stat", errno, leaf->rel);
    }
    if (!S_ISREG(info.st_mode)) {
        return refuse(info);
    }
    ::fcntl(raw(file.handle_), F_SETFL, ::fcntl(raw(file.handle_), F_GETFL) & ~O_NONBLOCK);
    file.advise(Access::sequential);
    return file;
}

Result<File> Dir::create_new(const std::filesystem::path& rel) const {
    auto leaf = open_leaf(raw(handle_), rel);
    if (!leaf) {
        return std::move(leaf).error();
    }
    // A leftover of the same name (a file, a link, anything but a directory) is removed, never
    // opened.
    if (::unlinkat(leaf->parent, leaf->name.c_str(), 0) != 0 && errno != ENOENT) {
        return error_at("remove", errno, leaf->rel);
    }
    File file(Handle(::openat(leaf->parent, leaf->name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)));
    if (!file.is_open()) {
        return error_at("create", errno, leaf->rel);
    }
    return file;
}

Result<void> Dir::make_dirs(const std::filesystem::path& rel) const {
    Names names;
    if (!internal::split_relative(rel, names)) {
        return invalid_path(rel);
    }
    auto dir = open_below(raw(handle_), names, names.size(), true);
    if (!dir) {
        return std::move(dir).error();
    }
    return {};
}

Result<void> Dir::remove_file(const std::filesystem::path& rel) const {
    auto leaf = open_leaf(raw(handle_), rel);
    if (!leaf) {
        if (leaf.error().reason == Reason::not_found) {
            return {};
        }
        return std::move(leaf).error();
    }
    if (::unlinkat(leaf->parent, leaf->name.c_str(), 0) != 0 && errno != ENOENT) {
        return error_at("remove", errno, leaf->rel);
    }
    return {};
}

Result<void> Dir::remove_dir(const std::filesystem::path& rel) const {
    auto leaf = open_leaf(raw(handle_), rel);
    if (!leaf) {
        return std::move(leaf).error();
    }
    if (::unlinkat(leaf->parent, leaf->name.c_str(), AT_REMOVEDIR) != 0) {
        return error_at("remove", errno, leaf->rel);
    }
    return {};
}

Result<void> Dir::remove_tree(const std::filesystem::path& rel) const {
    auto leaf = open_leaf(raw(handle_), rel);
    if (!leaf) {
        return std::move(leaf).error();
    }
    struct stat info {};
    if (::fstatat(leaf->parent, leaf->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        return error_at("stat", errno, leaf->rel);
    }
    if (!S_ISDIR(info.st_mode)) {
        // A link or a file in the directory's place: only the entry itself goes.
        if (::unlinkat(leaf->parent, leaf->name.c_str(), 0) != 0) {
            return error_at("remove", errno, leaf->rel);
        }
        return {};
    }
    const Handle dir(::openat(leaf->parent, leaf->name.c_str(), directory_flags));
    if (!dir.is_open()) {
        return explain(leaf->parent, leaf->name, errno, leaf->rel);
    }
    if (auto cleared = clear_directory(raw(dir), leaf->rel); !cleared) {
        return cleared;
    }
    if (::unlinkat(leaf->parent, leaf->name.c_str(), AT_REMOVEDIR) != 0) {
        return error_at("remove", errno, leaf->rel);
    }
    return {};
}

bool Dir::prune_empty(const std::filesystem::path& rel, bool including_self) const {
    Names names;
    if (!internal::split_relative(rel, names)) {
        return false;
    }
    const auto dir = open_below(raw(handle_), names, names.size(), false);
    if (!dir) {
        return false;
    }
    prune_directory(raw(*dir));
    if (!including_self || names.empty()) {
        return false;
    }
    const auto leaf = open_leaf(raw(handle_), rel);
    return leaf && ::unlinkat(leaf->parent, leaf->name.c_str(), AT_REMOVEDIR) == 0;
}

Result<void> Dir::rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
    auto source = open_leaf(raw(handle_), from);
    if (!source) {
        return std::move(source).error();
    }
    auto target = open_leaf(raw(handle_), to);
    if (!target) {
        return std::move(target).error();
    }
    if (::renameat(source->parent, source->name.c_str(), target->parent, target->name.c_str()) !=
        0) {
        return error_at("rename", errno, target->rel);
    }
    return {};
}

Result<void> Dir::link_in(const std::filesystem::path& source,
                          const std::filesystem::path& rel) const {
    auto leaf = open_leaf(raw(handle_), rel);
    if (!leaf) {
        return std::move(leaf).error();
    }
    if (::unlinkat(leaf->parent, leaf->name.c_str(), 0) != 0 && errno != ENOENT) {
        return error_at("remove", errno, leaf->rel);
    }
    // No AT_SYMLINK_FOLLOW: a link found at `source` is linked itself, and the caller's open of
    // the new name then refuses it.
    if (::linkat(AT_FDCWD, source.c_str(), leaf->parent, leaf->name.c_str(), 0) != 0) {
        // For link(2), EPERM means a file system that makes no hard links (or one that refuses
        // them to this user): the file cannot get a second name here, whoever asks.
        if (errno == EPERM) {
            return internal::error_as(Reason::unsupported, "link", leaf->rel, code_of(EPERM));
        }
        return error_at("link", errno, leaf->rel);
    }
    return {};
}

Result<void> Dir::move_in(const std::filesystem::path& source,
                          const std::filesystem::path& rel) const {
    auto leaf = open_leaf(raw(handle_), rel);
    if (!leaf) {
        return std::move(leaf).error();
    }
    // renameat replaces the entry at the new name itself, a link included.
    if (::renameat(AT_FDCWD, source.c_str(), leaf->parent, leaf->name.c_str()) != 0) {
        return error_at("rename", errno, leaf->rel);
    }
    return {};
}

Result<void> Dir::flush_to_disk(const std::vector<std::filesystem::path>& written) const {
    // One syncfs writes back every file of the batch, their directories and the renames that put
    // them in place, for the price of one flush; a flush per file would cost one journal commit
    // each.
    if (written.empty()) {
        return {};
    }
    if (::syncfs(raw(handle_)) != 0) {
        return error_at("sync", errno, {});
    }
    return {};
}

Result<Dir> Dir::open_dir(const std::filesystem::path& rel) const {
    Names names;
    if (!internal::split_relative(rel, names) || names.empty()) {
        return invalid_path(rel);
    }
    auto opened = open_below(raw(handle_), names, names.size(), false);
    if (!opened) {
        return std::move(opened).error();
    }
    return Dir(std::move(*opened));
}

Result<std::vector<std::string>> Dir::list(const std::filesystem::path& rel) const {
    Names names;
    if (!internal::split_relative(rel, names)) {
        return invalid_path(rel);
    }
    const auto dir = open_below(raw(handle_), names, names.size(), false);
    if (!dir) {
        return dir.error();
    }
    int failure = 0;
    auto found = names_in(raw(*dir), failure);
    if (failure != 0) {
        return error_at("list", failure, rel);
    }
    return found;
}

Result<bool> Dir::in_use(const std::filesystem::path& rel) const {
    // A file another program has open is replaced by a rename and removed by an unlink all the
    // same: that program keeps reading the content it opened.
    static_cast<void>(rel);
    return false;
}

Result<FileLock> Dir::lock(const std::filesystem::path& rel) const {
    auto leaf = open_leaf(raw(handle_), rel);
    if (!leaf) {
        return std::move(leaf).error();
    }
    constexpr int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Handle handle(::openat(leaf->parent, leaf->name.c_str(), flags, 0644));
    if (!handle.is_open() && errno == ELOOP) {
        // A link planted under the lock file's name is no lock file: it goes, unfollowed.
        if (::unlinkat(leaf->parent, leaf->name.c_str(), 0) == 0) {
            handle = Handle(::openat(leaf->parent, leaf->name.c_str(), flags, 0644));
        }
    }
    if (!handle.is_open()) {
        return errno == ELOOP ? link_at("open", leaf->rel) : error_at("open", errno, leaf->rel);
    }
    if (auto locked = posix::lock_whole_file(raw(handle), leaf->rel); !locked) {
        return std::move(locked).error();
    }
    return FileLock(std::move(handle));
}

Result<EntryInfo> FolderCursor::stat(const std::filesystem::path& rel) {
    const std::filesystem::path folder = rel.parent_path();
    const std::filesystem::path name = rel.filename();
    if (folder.empty() || name.empty() || name == "." || name == "..") {
        return root_.stat(rel);
    }
    if (!looked_ || folder != folder_rel_) {
        auto opened = root_.open_dir(folder);
        folder_ = opened ? std::move(*opened) : Dir();
        folder_rel_ = folder;
        looked_ = true;
    }
    if (folder_.is_open()) {
        if (auto info = folder_.stat(name)) {
            return info;
        }
    }
    // The folder is absent, or is a link or no folder at all, or the entry could not be looked
    // at: the walk from the top gives the answer, and an error its path.
    return root_.stat(rel);
}

} // namespace brimvale::platform
