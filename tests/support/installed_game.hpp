#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "core/model/digest.hpp"
#include "core/model/install_state.hpp"
#include "core/platform/files.hpp"
#include "support/temp_dir.hpp"

namespace brimvale::test {

/// Puts `files` (path → content) into `install_dir` and records them in its install state as an
/// update would have, under `version`: no server takes part.
inline InstallState install_game(const std::filesystem::path& install_dir,
                                 const std::map<std::string, std::string>& files,
                                 const std::string& version = "1.0.0") {
    InstallState state;
    state.version = version;
    state.release_id = "r-" + version;
    state.entry_point = files.empty() ? std::string() : files.begin()->first;
    for (const auto& [path, content] : files) {
        const auto target = install_dir / path;
        write_file(target, content);
        const auto meta = platform::file_metadata(target);
        state.files[path] = TrackedFile{sha256_hex(content), meta->size, meta->mtime};
    }
    save_install_state(install_dir, state);
    return state;
}

} // namespace brimvale::test
