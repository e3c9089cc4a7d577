#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/settings.hpp"
#include "core/model/update_plan.hpp"
#include "core/platform/dir.hpp"

namespace brimvale {

/// The install folders on this machine, besides the one being planned for, that may already hold
/// files a release needs: every folder in the data directory's "client" folder (the channels'
/// own folders; a link there is not followed), and the folder the settings name when it is none
/// of those. The folder being planned for is left out, however it is named. Only lists names:
/// nothing is opened or read.
std::vector<std::filesystem::path> other_install_dirs(const std::filesystem::path& data_dir,
                                                      const Settings& settings,
                                                      const std::filesystem::path& install_dir);

/// The files that other install folders recorded in their install states, by content. An
/// install whose state is missing or damaged offers nothing. A file is offered only while the
/// quick check of planning would take it as recorded: a regular file reached through its opened
/// folder without following a link, whose size and time are still those of its record.
class LocalCopies {
public:
    explicit LocalCopies(const std::vector<std::filesystem::path>& install_dirs);

    /// A file of `size` bytes whose recorded content is `sha256`, or nothing.
    std::optional<LocalSource> find(std::string_view sha256, std::uint64_t size) const;

private:
    struct Install {
        std::filesystem::path path;
        platform::Dir dir;
    };
    struct Candidate {
        std::size_t install;
        std::filesystem::path inside;
        std::uint64_t size;
        std::int64_t mtime;
    };
    std::vector<Install> installs_;
    std::unordered_map<std::string, std::vector<Candidate>> by_digest_;
};

} // namespace brimvale
