#include "core/platform/dir.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "core/platform/common/internal.hpp"
#include "core/platform/files.hpp"
#include "core/platform/windows/native.hpp"

namespace brimvale::platform {

using windows::code_of;
using windows::entry_information;
using windows::information;
using windows::is_directory;
using windows::is_reparse;
using windows::last_code;
using windows::long_path;
using windows::open_path;
using windows::owned;
using windows::raw;
using windows::share_all;

namespace {

using Names = std::vector<std::wstring>;

Error error_at(std::string_view operation, std::error_code code, std::filesystem::path at) {
    return error_of(operation, std::move(at), code);
}

Error generic_error_at(std::string_view operation, std::errc code, std::filesystem::path at) {
    return error_of(operation, std::move(at), std::make_error_code(code));
}

Error link_at(std::string_view operation, std::filesystem::path at) {
    return internal::error_as(Reason::is_link, operation, std::move(at),
                              std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

Error not_regular_at(std::filesystem::path at) {
    return internal::error_as(Reason::not_regular, "open", std::move(at),
                              internal::not_regular_code());
}

bool not_found(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

EntryType type_of(DWORD attributes) {
    // Every reparse point (a symbolic link, a junction, a mount point) counts as a link: none is
    // followed inside a directory the launcher guards.
    if (is_reparse(attributes)) {
        return EntryType::symlink;
    }
    return is_directory(attributes) ? EntryType::directory : EntryType::regular;
}

EntryInfo entry_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return {type_of(info.dwFileAttributes), windows::size_of(info),
            windows::unix_seconds(info.ftLastWriteTime)};
}

// The current full path of an open directory, in the "\\?\" form.
bool path_of(HANDLE dir, std::wstring& out) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(
            dir, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
        if (length == 0) {
            return false;
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            out = long_path(std::filesystem::path(buffer));
            while (out.size() > 1 && out.back() == L'\\') {
                out.pop_back();
            }
            return true;
        }
        buffer.resize(length + 1);
    }
}

// Opens the entry at `path` itself, never a reparse point's target.
HANDLE open_entry(const std::wstring& path, DWORD access, DWORD share) {
    return open_path(path, access, share, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
}

// The directories on the way to an entry, each held open without FILE_SHARE_DELETE while an
// operation runs: none of them can be renamed, removed or replaced by a link in the meantime.
// Those the Dir's cache keeps are held there; the rest here.
struct Walk {
    std::vector<Handle> held;
    std::wstring path;     // the full path of the last directory reached
    HANDLE last = nullptr; // the last directory reached, when one is below the top
};

// The directory a walk starts from, and the folders below it kept open by earlier walks.
struct Top {
    HANDLE handle;
    FolderCache* cache;
};

} // namespace

// Each folder walked to through a Dir stays open here, under its names below the Dir joined by
// "\", so the next operation below it starts there instead of opening every folder on the way
// again. A folder is kept only when every folder above it is (a walk adds them top down), so all
// of them stay held against renaming until the Dir goes; before the launcher itself removes or
// renames a folder through the Dir, it and everything below it are let go (forget).
struct FolderCache {
    // Enough for the folders of a large game; beyond it, the rest is walked to each time.
    static constexpr std::size_t limit = 512;
    std::mutex lock;
    std::map<std::wstring, Handle> folders;
};

namespace {

std::wstring key_of(const Names& names, std::size_t count) {
    std::wstring key;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            key += L'\\';
        }
        key += names[i];
    }
    return key;
}

// Lets go of the folder `rel` names and of everything kept below it. Names are compared without
// regard to case: two spellings of one folder are one folder to the system.
void forget(FolderCache* cache, const Names& rel) {
    if (cache == nullptr) {
        return;
    }
    const std::wstring key = key_of(rel, rel.size());
    const auto below = [&key](const std::wstring& kept) {
        if (key.empty()) {
            return true;
        }
        if (kept.size() < key.size() || (kept.size() > key.size() && kept[key.size()] != L'\\')) {
            return false;
        }
        return ::CompareStringOrdinal(kept.data(), static_cast<int>(key.size()), key.data(),
                                      static_cast<int>(key.size()), TRUE) == CSTR_EQUAL;
    };
    const std::lock_guard guard(cache->lock);
    std::erase_if(cache->folders, [&below](const auto& kept) { return below(kept.first); });
}

void forget(FolderCache* cache, const std::filesystem::path& rel) {
    Names names;
    if (internal::split_relative(rel, names)) {
        forget(cache, names);
    } else if (cache != nullptr) {
        const std::lock_guard guard(cache->lock);
        cache->folders.clear();
    }
}

// Walks from the directory `top` through the first `count` names, refusing every reparse point
// and non-directory on the way; with `create`, missing directories are made. The walk starts
// below the deepest of those folders the cache keeps, and adds the ones it opens.
Result<Walk> walk(const Top& top, const Names& names, std::size_t count, bool create) {
    Walk out;
    if (!path_of(top.handle, out.path)) {
        return error_at("open", last_code(), {});
    }
    std::unique_lock<std::mutex> guard;
    std::size_t start = 0;
    if (top.cache != nullptr) {
        guard = std::unique_lock(top.cache->lock);
        for (std::size_t kept = count; kept > 0; --kept) {
            if (const auto found = top.cache->folders.find(key_of(names, kept));
                found != top.cache->folders.end()) {
                start = kept;
                out.last = raw(found->second);
                out.path += L"\\" + found->first;
                break;
            }
        }
    }
    for (std::size_t i = start; i < count; ++i) {
        const std::wstring next = out.path + L"\\" + names[i];
        constexpr DWORD access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
        constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        Handle dir = owned(open_entry(next, access, share));
        if (!dir.is_open() && create && not_found(::GetLastError())) {
            if (::CreateDirectoryW(next.c_str(), nullptr) == 0 &&
                ::GetLastError() != ERROR_ALREADY_EXISTS) {
                return error_at("create", last_code(), internal::joined(names, i + 1));
            }
            dir = owned(open_entry(next, access, share));
        }
        if (!dir.is_open()) {
            return error_at("open", last_code(), internal::joined(names, i + 1));
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!entry_information(raw(dir), next, info)) {
            return error_at("open", last_code(), internal::joined(names, i + 1));
        }
        if (is_reparse(info.dwFileAttributes)) {
            return link_at("open", internal::joined(names, i + 1));
        }
        if (!is_directory(info.dwFileAttributes)) {
            return generic_error_at("open", std::errc::not_a_directory,
                                    internal::joined(names, i + 1));
        }
        out.last = raw(dir);
        out.path = next;
        // Kept only below a kept folder, so every folder the cache holds has its way held too.
        if (top.cache != nullptr && out.held.empty() &&
            top.cache->folders.size() < FolderCache::limit) {
            top.cache->folders.emplace(key_of(names, i + 1), std::move(dir));
        } else {
            out.held.push_back(std::move(dir));
        }
    }
    return out;
}

// The directory holding the entry `rel` names, held open, and the entry's own path.
struct Leaf {
    Walk parent;
    std::wstring path;
    std::filesystem::path rel;
};

Result<Leaf> open_leaf(const Top& top, const std::filesystem::path& rel) {
    Names names;
    if (!internal::split_relative(rel, names) || names.empty()) {
        return generic_error_at("resolve", std::errc::invalid_argument, rel);
    }
    auto parent = walk(top, names, names.size() - 1, false);
    if (!parent) {
        return std::move(parent).error();
    }
    std::wstring path = parent->path + L"\\" + names.back();
    return Leaf{std::move(*parent), std::move(path), internal::joined(names, names.size())};
}

// What the entry at `path` is, without following it; `missing` when absent.
bool entry_info(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info, bool& missing,
                std::error_code& ec) {
    missing = false;
    const Handle entry = owned(open_entry(path, FILE_READ_ATTRIBUTES, share_all));
    if (!entry.is_open()) {
        const DWORD error = ::GetLastError();
        missing = not_found(error);
        ec = code_of(error);
        return false;
    }
    if (!entry_information(raw(entry), path, info)) {
        ec = last_code();
        return false;
    }
    return true;
}

// Deletes a file or a link, clearing a read-only attribute that would stand in the way.
bool delete_entry(const std::wstring& path, DWORD attributes) {
    if (is_directory(attributes)) {
        // A directory link goes, not its target; Wine removes its Unix links as files.
        return ::RemoveDirectoryW(path.c_str()) != 0 ||
               (is_reparse(attributes) && ::DeleteFileW(path.c_str()) != 0);
    }
    if (::DeleteFileW(path.c_str()) != 0) {
        return true;
    }
    if (::GetLastError() == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
        if (::DeleteFileW(path.c_str()) != 0) {
            return true;
        }
        ::SetLastError(ERROR_ACCESS_DENIED);
    }
    return false;
}

struct Found {
    std::wstring name;
    DWORD attributes = 0;
    std::uint64_t size = 0;
    FILETIME written{};
};

std::vector<Found> entries_in(const std::wstring& dir, std::error_code& ec) {
    std::vector<Found> found;
    WIN32_FIND_DATAW data{};
    const std::wstring pattern = dir + L"\\*";
    const HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                             FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        if (::GetLastError() != ERROR_FILE_NOT_FOUND) {
            ec = last_code();
        }
        return found;
    }
    do {
        const std::wstring_view name = data.cFileName;
        if (name != L"." && name != L"..") {
            found.push_back(
                {std::wstring(name), data.dwFileAttributes,
                 (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
                 data.ftLastWriteTime});
        }
    } while (::FindNextFileW(search, &data) != 0);
    if (::GetLastError() != ERROR_NO_MORE_FILES) {
        ec = last_code();
    }
    ::FindClose(search);
    return found;
}

// Opens the directory at `path` to work inside it, held against renaming; a reparse point or a
// non-directory there is refused.
Result<Handle> hold_directory(const std::wstring& path, const std::filesystem::path& at) {
    Handle held = owned(open_entry(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!held.is_open() || !entry_information(raw(held), path, info)) {
        return error_at("open", last_code(), at);
    }
    if (is_reparse(info.dwFileAttributes)) {
        return link_at("open", at);
    }
    if (!is_directory(info.dwFileAttributes)) {
        return generic_error_at("open", std::errc::not_a_directory, at);
    }
    return held;
}

// Deletes a file of a tree that is being removed whole. A file another program holds open (with
// delete sharing, as the update lock is held) only disappears when it is closed, and until then
// its directory cannot be removed; so it is first moved out of the tree into `parking` and
// deleted there.
bool delete_tree_entry(const std::wstring& path, DWORD attributes, const std::wstring& parking) {
    if (!parking.empty() && (!is_directory(attributes) || is_reparse(attributes))) {
        static std::atomic<unsigned> parked{0};
        const std::wstring moved = parking + L"\\.brimvale-deleted-" +
                                   std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(parked.fetch_add(1));
        if (::MoveFileExW(path.c_str(), moved.c_str(), 0) != 0) {
            if (delete_entry(moved, attributes)) {
                return true;
            }
            const DWORD error = ::GetLastError();
            ::MoveFileExW(moved.c_str(), path.c_str(), 0); // back where it was
            ::SetLastError(error);
            return false;
        }
    }
    return delete_entry(path, attributes);
}

// Empties the directory at `path` following no reparse point; the first failure is returned,
// the rest is still tried.
Result<void> clear_directory(const std::wstring& path, const std::filesystem::path& at,
                             const std::wstring& parking = {}) {
    const auto held = hold_directory(path, at);
    if (!held) {
        return held.error();
    }
    Result<void> first;
    const auto note = [&first](Error error) {
        if (first) {
            first = std::move(error);
        }
    };
    std::error_code ec;
    for (const auto& entry : entries_in(path, ec)) {
        const std::wstring child = path + L"\\" + entry.name;
        if (is_directory(entry.attributes) && !is_reparse(entry.attributes)) {
            if (auto cleared = clear_directory(child, at / entry.name, parking); !cleared) {
                note(std::move(cleared).error());
                continue;
            }
        }
        if (!delete_tree_entry(child, entry.attributes, parking)) {
            note(error_at("remove", last_code(), at / entry.name));
        }
    }
    if (ec) {
        note(error_at("list", ec, at));
    }
    return first;
}

void prune_directory(const std::wstring& path) {
    const auto held = hold_directory(path, {});
    if (!held) {
        return;
    }
    std::error_code ec;
    for (const auto& entry : entries_in(path, ec)) {
        if (!is_directory(entry.attributes) || is_reparse(entry.attributes)) {
            continue; // not a directory, or a link: neither is pruned
        }
        const std::wstring child = path + L"\\" + entry.name;
        prune_directory(child);
        ::RemoveDirectoryW(child.c_str()); // fails, as intended, unless empty
    }
}

} // namespace

Result<Dir> Dir::open(const std::filesystem::path& path) {
    // The system would read a path with a NUL as the shorter path before it: another folder.
    if (path.native().find(L'\0') != std::wstring::npos) {
        return generic_error_at("open", std::errc::invalid_argument, path);
    }
    Handle dir = owned(open_path(long_path(path), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                 share_all, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!dir.is_open() || !information(raw(dir), info)) {
        return error_at("open", last_code(), path);
    }
    if (!is_directory(info.dwFileAttributes)) {
        return generic_error_at("open", std::errc::not_a_directory, path);
    }
    Dir opened(std::move(dir));
    opened.folders_ = std::make_shared<FolderCache>();
    return opened;
}

Result<EntryInfo> Dir::stat(const std::filesystem::path& rel) const {
    BY_HANDLE_FILE_INFORMATION info{};
    Names names;
    if (internal::split_relative(rel, names) && names.empty()) {
        if (!information(raw(handle_), info)) {
            return error_at("stat", last_code(), {});
        }
        return entry_of(info);
    }
    auto leaf = open_leaf(Top{raw(handle_), folders_.get()}, rel);
    if (!leaf) {
        if (leaf.error().reason == Reason::not_found) {
            return EntryInfo{};
        }
        return std::move(leaf).error();
    }
    bool missing = false;
    std::error_code ec;
    if (!entry_info(leaf->path, info, missing, ec)) {
        if (missing) {
            return EntryInfo{};
        }
        return error_at("stat", ec, leaf->rel);
    }
    return entry_of(info);
}

Result<File> Dir::open_regular(const std::filesystem::path& rel) const {
    auto leaf = open_leaf(Top{raw(handle_), folders_.get()}, rel);
    if (!leaf) {
        return std::move(leaf).error();
    }
    // The entry itself is opened, never a reparse point's target, and looked at before any
    // byte is read.
    Handle file = owned(open_path(leaf->path, GENERIC_READ, share_all, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT |
                                      FILE_FLAG_SEQUENTIAL_SCAN));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.is_open() || !entry_information(raw(file), leaf->path, info)) {
        return error_at("open", last_code(), leaf->rel);
    }
    if (is_reparse(info.dwFileAttributes)) {
        return link_at("open", leaf->rel);
    }
    if (is_directory(info.dwFileAttributes) || ::GetFileType(raw(file)) != FILE_TYPE_DISK) {
        return not_regular_at(leaf->rel);
    }
    return File(std::move(file));
}

Result<File> Dir::create_new(const std::filesystem::path& rel) const {
    auto leaf = open_leaf(Top{raw(handle_), folders_.get()}, rel);
    if (!leaf) {
        return std::move(leaf).error();
    }
    // A leftover of the same name (a file, a link, anything but a directory) is removed, never
    // opened.
    BY_HANDLE_FILE_INFORMATION info{};
    bool missing = false;
    std::error_code ec;
    if (entry_info(leaf->path, info, missing, ec)) {
        if (is_directory(info.dwFileAttributes) && !is_reparse(info.dwFileAttributes)) {
            return generic_error_at("create", std::errc::is_a_directory, leaf->rel);
        }
        if (!delete_entry(leaf->path, info.dwFileAttributes)) {
            return error_at("remove", last_code(), leaf->rel);
        }
    } else if (!missing) {
        return error_at("stat", ec, leaf->rel);
    }
    File file(owned(open_path(leaf->path, GENERIC_READ | GENERIC_WRITE, share_all, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT)));
    if (!file.is_open()) {
        return error_at("create", last_code(), leaf->rel);
    }
    return file;
}

Result<void> Dir::make_dirs(const std::filesystem::path& rel) const {
    Names names;
    if (!internal::split_relative(rel, names)) {
        return generic_error_at("resolve", std::errc::invalid_argument, rel);
    }
    if (auto walked = walk(Top{raw(handle_), folders_.get()}, names, names.size(), true); !walked) {
        return std::move(walked).error();
    }
    return {};
}

Result<void> Dir::remove_file(const std::filesystem::path& rel) const {
    auto leaf = open_leaf(Top{raw(handle_), folders_.get()}, rel);
    if (!leaf) {
        if (leaf.error().reason == Reason::not_found) {
            return {};
        }
        return std::move(leaf).error();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    bool missing = false;
    std::error_code ec;
    if (!entry_info(leaf->path, info, missing, ec)) {
        if (missing) {
            return {};
        }
        return error_at("stat", ec, leaf->rel);
    }
    if (is_directory(info.dwFileAttributes) && !is_reparse(info.dwFileAttributes)) {
        return generic_error_at("remove", std::errc::is_a_directory, leaf->rel);
    }
    if (!delete_entry(leaf->path, info.dwFileAttributes) && !not_found(::GetLastError())) {
        return error_at("remove", last_code(), leaf->rel);
    }
    return {};
}

Result<void> Dir::remove_dir(const std::filesystem::path& rel) const {
    forget(folders_.get(), rel);
    auto leaf = open_leaf(Top{raw(handle_), folders_.get()}, rel);
    if (!leaf) {
        return std::move(leaf).error();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    bool missing = false;
    std::error_code ec;
    if (!entry_info(leaf->path, info, missing, ec)) {
        return error_at("stat", ec, leaf->rel);
    }
    if (is_reparse(info.dwFileAttributes) || !is_directory(info.dwFileAttributes)) {
        return generic_error_at("remove", std::errc::not_a_directory, leaf->rel);
    }
    if (::RemoveDirectoryW(leaf->path.c_str()) == 0) {
        return error_at("remove", last_code(), leaf->rel);
    }
    return {};
}

Result<void> Dir::remove_tree(const std::filesystem::path& rel) const {
    forget(folders_.get(), rel);
    auto leaf = open_leaf(Top{raw(handle_), folders_.get()}, rel);
    if (!leaf) {
        return std::move(leaf).error();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    bool missing = false;
    std::error_code ec;
    if (!entry_info(leaf->path, info, missing, ec)) {
        if (missing) {
            return {};
        }
        return error_at("stat", ec, leaf->rel);
    }
    if (is_reparse(info.dwFileAttributes) || !is_directory(info.dwFileAttributes)) {
        // A link or a file in the directory's place: only the entry itself goes.
        if (!delete_entry(leaf->path, info.dwFileAttributes)) {
            return error_at("remove", last_code(), leaf->rel);
        }
        return {};
    }
    const std::wstring parking = leaf->path.substr(0, leaf->path.find_last_of(L'\\'));
    if (auto cleared = clear_directory(leaf->path, leaf->rel, parking); !cleared) {
        return cleared;
    }
    if (::RemoveDirectoryW(leaf->path.c_str()) == 0) {
        return error_at("remove", last_code(), leaf->rel);
    }
    return {};
}

bool Dir::prune_empty(const std::filesystem::path& rel, bool including_self) const {
    Names names;
    if (!internal::split_relative(rel, names)) {
        return false;
    }
    {
        const auto walked = walk(Top{raw(handle_), folders_.get()}, names, names.size(), false);
        if (!walked) {
            return false;
        }
        // The folders below go, and this one may: none of them stays held by the cache. The
        // directory itself is held again while its contents are pruned through its path.
        forget(folders_.get(), names);
        prune_directory(walked->path);
    }
    if (!including_self || names.empty()) {
        return false;
    }
    const auto leaf = open_leaf(Top{raw(handle_), folders_.get()}, rel);
    return leaf && ::RemoveDirectoryW(leaf->path.c_str()) != 0;
}

Result<void> Dir::rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
    // Either may be a folder this Dir holds open.
    forget(folders_.get(), from);
    forget(folders_.get(), to);
    auto source = open_leaf(Top{raw(handle_), folders_.get()}, from);
    if (!source) {
        return std::move(source).error();
    }
    auto target = open_leaf(Top{raw(handle_), folders_.get()}, to);
    if (!target) {
        return std::move(target).error();
    }
    // The target is replaced in one step, and the rename reaches the disk before the call returns.
    if (::MoveFileExW(source->path.c_str(), target->path.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        return error_at("rename", last_code(), target->rel);
    }
    return {};
}

Result<void> Dir::link_in(const std::filesystem::path& source,
                          const std::filesystem::path& rel) const {
    if (auto removed = remove_file(rel); !removed) {
        return removed;
    }
    auto leaf = open_leaf(Top{raw(handle_), folders_.get()}, rel);
    if (!leaf) {
        return std::move(leaf).error();
    }
    // A hard link names the same file; the caller's open of the new name refuses a link that
    // was found at `source`.
    if (::CreateHardLinkW(leaf->path.c_str(), long_path(source).c_str(), nullptr) == 0) {
        return error_at("link", last_code(), leaf->rel);
    }
    return {};
}

Result<void> Dir::move_in(const std::filesystem::path& source,
                          const std::filesystem::path& rel) const {
    auto leaf = open_leaf(Top{raw(handle_), folders_.get()}, rel);
    if (!leaf) {
        return std::move(leaf).error();
    }
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails (ERROR_NOT_SAME_DEVICE)
    // instead of copying; a link at the new name is replaced, not followed.
    if (::MoveFileExW(long_path(source).c_str(), leaf->path.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        return error_at("rename", last_code(), leaf->rel);
    }
    return {};
}

Result<void> Dir::flush_to_disk(const std::vector<std::filesystem::path>& written) const {
    // Windows has no flush of a whole volume for an ordinary user: each file is flushed; the
    // renames that put them in place were written through already.
    for (const auto& rel : written) {
        auto leaf = open_leaf(Top{raw(handle_), folders_.get()}, rel);
        if (!leaf) {
            return std::move(leaf).error();
        }
        if (auto synced = sync_file(std::filesystem::path(leaf->path)); !synced) {
            return synced;
        }
    }
    return {};
}

Result<Dir> Dir::open_dir(const std::filesystem::path& rel) const {
    Names names;
    if (!internal::split_relative(rel, names) || names.empty()) {
        return generic_error_at("resolve", std::errc::invalid_argument, rel);
    }
    auto walked = walk(Top{raw(handle_), folders_.get()}, names, names.size(), false);
    if (!walked) {
        return std::move(walked).error();
    }
    // A handle of its own: the one walked to may stay in this Dir's cache.
    HANDLE own = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), walked->last, ::GetCurrentProcess(), &own, 0,
                          FALSE, DUPLICATE_SAME_ACCESS) == 0) {
        return error_at("open", last_code(), rel);
    }
    Dir opened{owned(own)};
    opened.folders_ = std::make_shared<FolderCache>();
    return opened;
}

Result<std::vector<std::string>> Dir::list(const std::filesystem::path& rel) const {
    Names names;
    if (!internal::split_relative(rel, names)) {
        return generic_error_at("resolve", std::errc::invalid_argument, rel);
    }
    const auto walked = walk(Top{raw(handle_), folders_.get()}, names, names.size(), false);
    if (!walked) {
        return walked.error();
    }
    std::error_code ec;
    std::vector<std::string> found;
    for (const auto& entry : entries_in(walked->path, ec)) {
        found.push_back(windows::narrow(entry.name));
    }
    if (ec) {
        return error_at("list", ec, rel);
    }
    return found;
}

Result<bool> Dir::in_use(const std::filesystem::path& rel) const {
    auto leaf = open_leaf(Top{raw(handle_), folders_.get()}, rel);
    if (!leaf) {
        if (leaf.error().reason == Reason::not_found) {
            return false;
        }
        return std::move(leaf).error();
    }
    // A replacement or removal opens the file for DELETE, which a holder that shares no delete
    // refuses. The image of a running program can be opened for DELETE, yet not be deleted: it
    // shows in refusing writes. Both are a sharing violation; nothing is written or changed.
    const auto refuses = [&leaf](DWORD access, DWORD& error) {
        const Handle probe =
            owned(open_path(leaf->path, access, share_all, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
        error = probe.is_open() ? ERROR_SUCCESS : ::GetLastError();
        return error == ERROR_SHARING_VIOLATION;
    };
    BY_HANDLE_FILE_INFORMATION info{};
    bool missing = false;
    std::error_code ec;
    if (!entry_info(leaf->path, info, missing, ec)) {
        if (missing) {
            return false;
        }
        return error_at("stat", ec, leaf->rel);
    }
    if (is_directory(info.dwFileAttributes) && !is_reparse(info.dwFileAttributes)) {
        return false;
    }
    DWORD error = ERROR_SUCCESS;
    if (refuses(DELETE, error)) {
        return true;
    }
    if (not_found(error)) {
        return false;
    }
    // A file the user may not delete at all is no question of use; the step that deletes it
    // reports that.
    if (error != ERROR_SUCCESS && error != ERROR_ACCESS_DENIED) {
        return error_at("open", code_of(error), leaf->rel);
    }
    // A read-only file refuses the write probe for that reason alone: it is not in use.
    return refuses(FILE_WRITE_DATA, error);
}

Result<FileLock> Dir::lock(const std::filesystem::path& rel) const {
    auto leaf = open_leaf(Top{raw(handle_), folders_.get()}, rel);
    if (!leaf) {
        return std::move(leaf).error();
    }
    const auto open_lock_file = [&leaf] {
        return owned(open_path(leaf->path, GENERIC_READ | GENERIC_WRITE, share_all, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
    };
    Handle file = open_lock_file();
    BY_HANDLE_FILE_INFORMATION info{};
    if (file.is_open() && entry_information(raw(file), leaf->path, info) &&
        is_reparse(info.dwFileAttributes)) {
        // A link planted under the lock file's name is no lock file: it goes, unfollowed.
        static_cast<void>(file.close());
        if (!delete_entry(leaf->path, info.dwFileAttributes)) {
            return link_at("open", leaf->rel);
        }
        file = open_lock_file();
    }
    if (!file.is_open()) {
        return error_at("open", last_code(), leaf->rel);
    }
    if (auto locked = windows::lock_whole_file(raw(file), leaf->rel); !locked) {
        return std::move(locked).error();
    }
    return FileLock(std::move(file));
}

// A folder's entries as one listing gave them, found by name without regard to case, as the
// system finds them.
struct FolderListing {
    struct NoCase {
        bool operator()(const std::wstring& a, const std::wstring& b) const {
            return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                          static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
        }
    };
    std::map<std::wstring, EntryInfo, NoCase> entries;
};

Result<EntryInfo> FolderCursor::stat(const std::filesystem::path& rel) {
    const std::filesystem::path folder = rel.parent_path();
    const std::filesystem::path name = rel.filename();
    if (folder.empty() || name.empty() || name == "." || name == "..") {
        return root_.stat(rel);
    }
    if (!looked_ || folder != folder_rel_) {
        auto opened = root_.open_dir(folder);
        // A folder that is not there holds nothing: an empty listing answers for it (as a walk
        // from the top would, without one for every entry).
        const bool absent = !opened && opened.error().reason == Reason::not_found;
        folder_ = opened ? std::move(*opened) : Dir();
        folder_rel_ = folder;
        looked_ = true;
        listing_ = absent ? std::make_shared<FolderListing>() : nullptr;
        // Opening each file to look at it costs a lookup of its whole path; one listing of the
        // folder gives every entry's type, size and time at once. The listing is of the folder
        // this cursor holds, by its path while it is held against renaming.
        std::wstring path;
        if (folder_.is_open() && path_of(raw(folder_.handle_), path)) {
            std::error_code ec;
            auto listing = std::make_shared<FolderListing>();
            for (const auto& entry : entries_in(path, ec)) {
                listing->entries.emplace(entry.name,
                                         EntryInfo{type_of(entry.attributes),
                                                   is_directory(entry.attributes) ? 0 : entry.size,
                                                   windows::unix_seconds(entry.written)});
            }
            if (!ec) {
                listing_ = std::move(listing);
            }
        }
    }
    if (listing_) {
        if (const auto found = listing_->entries.find(name.native());
            found != listing_->entries.end()) {
            return found->second;
        }
        if (!folder_.is_open()) {
            return EntryInfo{};
        }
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
