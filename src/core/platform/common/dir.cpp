#include "core/platform/dir.hpp"

namespace brimvale::platform {

Result<void> Dir::replace_file(const std::filesystem::path& rel,
                               const std::filesystem::path& temporary,
                               std::string_view bytes) const {
    auto file = create_new(temporary);
    if (!file) {
        return std::move(file).error();
    }
    Result<void> written = file->write_all(bytes.data(), bytes.size());
    if (written) {
        written = file->sync();
    }
    if (written) {
        written = file->close();
    }
    if (!written) {
        Error error = std::move(written).error();
        error.path = temporary;
        static_cast<void>(remove_file(temporary));
        return error;
    }
    return rename(temporary, rel);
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
