#include "core/update/patch_step.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/model/digest.hpp"
#include "core/model/error.hpp"
#include "core/model/install_dir.hpp"
#include "core/model/text.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"
#include "core/platform/text.hpp"
#include "core/transfer/download.hpp"
#include "core/transfer/patch_tool.hpp"

namespace brimvale {

namespace {

// The private folders of patches in the downloads folder: "patch-" and a random part.
constexpr std::string_view folder_prefix = "patch-";

// A folder of the launcher's own for one patch: made with a name nobody can guess and that only
// the user may enter, so nobody else can plant or change anything in it, and removed with
// everything in it when the patch is done, whatever the outcome.
class PrivateFolder {
public:
    explicit PrivateFolder(const std::filesystem::path& parent) {
        auto made = platform::create_private_dir(parent, folder_prefix);
        if (!made) {
            throw LauncherError::io(parent, made.error().code);
        }
        path_ = std::move(*made);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder() {
        // Best effort: a folder that stays is removed by a later run (remove_stale_patch_folders).
        if (const auto parent = platform::Dir::open(path_.parent_path())) {
            static_cast<void>(parent->remove_tree(path_.filename()));
        }
    }

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// Copies the open `source` into a new private file `copy` and returns the SHA-256 of the bytes
// copied: the digest then vouches for exactly what the patch tool reads.
std::string copy_and_hash(platform::File& source, const std::filesystem::path& shown_as,
                          const std::filesystem::path& copy) {
    auto out = platform::File::create_private(copy);
    if (!out) {
        throw LauncherError::io(copy, out.error().code);
    }
    std::optional<Sha256> digest;
    try {
        digest.emplace();
    } catch (const std::runtime_error&) {
        throw LauncherError::io(display_text(shown_as), "cannot start SHA-256");
    }
    constexpr std::size_t buffer_size = 1024 * 1024;
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[buffer_size]);
    for (;;) {
        const auto got = source.read(buffer.get(), buffer_size);
        if (!got) {
            throw LauncherError::io(shown_as, got.error().code);
        }
        if (*got == 0) {
            break;
        }
        digest->update(buffer.get(), *got);
        if (const auto written = out->write_all(buffer.get(), *got); !written) {
            throw LauncherError::io(copy, written.error().code);
        }
    }
    if (const auto closed = out->close(); !closed) {
        throw LauncherError::io(copy, closed.error().code);
    }
    return digest->finish_hex();
}

// Copies the verified result into a fresh `temporary` through the install folder; a failure
// removes the partial file.
void copy_into(const platform::Dir& install, const std::filesystem::path& install_path,
               const std::filesystem::path& result, const std::filesystem::path& temporary) {
    auto out = install.create_new(temporary);
    if (!out) {
        throw beneath_error(install_path, out.error());
    }
    auto copied = out->copy_from(result);
    if (copied) {
        copied = out->close();
    }
    if (!copied) {
        *out = platform::File();
        static_cast<void>(install.remove_file(temporary));
        // A failure in reading names the result; one in writing names nothing.
        const bool source_failed = !copied.error().path.empty();
        throw LauncherError::io(source_failed ? result : install_path / temporary,
                                copied.error().code);
    }
}

} // namespace

bool apply_patch_into_temporary(const platform::Dir& install,
                                const std::filesystem::path& install_path,
                                const std::filesystem::path& inside,
                                const std::filesystem::path& temporary,
                                const std::filesystem::path& work_dir, const PatchJob& job) {
    const auto shown = install_path / inside;
    auto source = install.open_regular(inside);
    if (!source) {
        throw beneath_error(install_path, source.error());
    }
    const PrivateFolder folder(work_dir);
    // The tool opens the very file opened here, by a name that leads to it and nowhere else,
    // whatever happens to the install folder's subfolders meanwhile. Where the system has no
    // such name, it reads a copy made through the open file instead.
    std::filesystem::path old_file;
    const platform::File* inherited = nullptr;
    std::string digest;
    if (const auto name = platform::inherited_file_name(*source)) {
        digest = hash_file(*source, shown);
        old_file = platform::path_from_utf8(*name);
        inherited = &*source;
    } else {
        old_file = folder.path() / "old";
        digest = copy_and_hash(*source, shown, old_file);
    }
    if (digest != job.from_sha256) {
        throw LauncherError::hash_mismatch(job.path + " (patch source)", job.from_sha256, digest);
    }
    // A short name of its own: the tool's temporary beside it (".new.hpatchz-XXXXXX") fits the
    // file system's limit whatever the length of the installed file's name.
    const auto result = folder.path() / "new";
    // The manifest's size binds the tool, so a patch that would make more is refused as it
    // passes it, whatever the patch declares.
    run_hpatchz(job.tool, old_file, job.patch, result, job.size, inherited);
    const std::string made = hash_file(result);
    if (made != job.to_sha256) {
        throw LauncherError::hash_mismatch(job.path, job.to_sha256, made);
    }
    const auto moved = install.move_in(result, temporary);
    if (moved) {
        return true;
    }
    if (moved.error().reason != platform::Reason::cross_device) {
        throw beneath_error(install_path, moved.error());
    }
    copy_into(install, install_path, result, temporary);
    return false;
}

void remove_stale_patch_folders(const std::filesystem::path& work_dir,
                                std::chrono::system_clock::duration max_age) {
    // Best effort throughout: a folder that cannot be looked at or removed simply stays.
    const auto dir = platform::Dir::open(work_dir);
    if (!dir) {
        return;
    }
    const auto names = dir->list({});
    if (!names) {
        return;
    }
    const auto now = std::chrono::system_clock::now();
    for (const auto& name : *names) {
        if (!name.starts_with(folder_prefix)) {
            continue;
        }
        const auto rel = platform::path_from_utf8(name);
        const auto info = dir->stat(rel);
        if (!info || info->type != platform::EntryType::directory) {
            continue;
        }
        const auto changed =
            std::chrono::system_clock::time_point(std::chrono::seconds(info->mtime));
        if (now - changed > max_age) {
            static_cast<void>(dir->remove_tree(rel));
        }
    }
}

} // namespace brimvale
