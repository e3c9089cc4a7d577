/*
 * Writes a file under a hidden temporary name beside its target and then renames it into place.
 * create builds the name from the target's own name and a tag, and lets mkostemp fill in the
 * random part. The permission methods change the mode of the open file before commit. commit
 * finishes writing and then renames, either replacing the target or refusing when one already
 * exists. After a successful rename it empties temporary_, which held the temporary's path.
 */
#include "core/platform/pending_file.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/platform/common/internal.hpp"
#include "core/platform/posix/native.hpp"

namespace brimvale::platform {

using posix::failure;
using posix::raw;

Result<PendingFile> PendingFile::create(const std::filesystem::path& target, std::string_view tag) {
    std::string name = ".";
    name += target.filename().native();
    name += '.';
    name += tag;
    name += "-XXXXXX";
    // For example, target /data/a.bin with tag "dl" gives the pattern /data/.a.bin.dl-XXXXXX, so
    // the file lies in the same folder as the target and the final rename stays within one file
    // system.
    std::string pattern = (target.parent_path() / name).native();
    // mkostemp picks the random part and creates the file with O_EXCL, owner-only at first.
    File file(Handle(::mkostemp(pattern.data(), O_CLOEXEC)));
    if (!file.is_open()) {
        return failure("create", target);
    }
    return PendingFile(target, std::filesystem::path(std::move(pattern)), std::move(file));
}

Result<void> PendingFile::copy_permissions_from(const File& model) {
    struct stat info {};
    if (::fstat(raw(model.handle_), &info) != 0) {
        return failure("stat");
    }
    // Only the permission bits are copied: the 0777 mask drops setuid, setgid and the sticky bit.
    if (::fchmod(raw(file_.handle_), info.st_mode & 0777) != 0) {
        return failure("chmod", temporary_);
    }
    return {};
}

Result<void> PendingFile::make_readable_by_all() {
    if (::fchmod(raw(file_.handle_), 0644) != 0) {
        return failure("chmod", temporary_);
    }
    return {};
}

Result<void> PendingFile::commit(bool durable, Existing existing) {
    // A failure here returns before any rename, so the target is left untouched.
    if (auto written = finish_writing(durable); !written) {
        return written;
    }
    const char* from = temporary_.c_str();
    const char* to = target_.c_str();
    const auto exists = [&] {
        return error_of("rename", target_, std::make_error_code(std::errc::file_exists));
    };
    if (existing == Existing::replace) {
        if (::rename(from, to) != 0) {
            return failure("rename", target_);
        }
    } else if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) {
            return exists();
        }
        // A file system without the no-replace rename: look, then rename.
        if (errno != EINVAL && errno != ENOSYS) {
            return failure("rename", target_);
        }
        struct stat info {};
        // lstat is used so that a symbolic link at the target, even a dangling one, counts as
        // existing.
        if (::lstat(to, &info) == 0) {
            return exists();
        }
        if (::rename(from, to) != 0) {
            return failure("rename", target_);
        }
    }
    temporary_.clear();
    return {};
}

} // namespace brimvale::platform
