/*
 * Replaces a file under this directory. It creates a new temporary, writes, syncs and closes it,
 * then renames it over `rel`. The first failing step ends the run. The temporary is then removed
 * and the error names the temporary's path.
 */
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
        // The sync comes before the rename so the data reaches the disk before the name points to
        // it.
        written = file->sync();
    }
    if (written) {
        written = file->close();
    }
    if (!written) {
        Error error = std::move(written).error();
        error.path = temporary;
        // A failed removal is ignored; the write error is what gets reported.
        static_cast<void>(remove_file(temporary));
        return error;
    }
    return rename(temporary, rel);
}

} // namespace brimvale::platform
