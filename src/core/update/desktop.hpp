#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/platform/result.hpp"

namespace brimvale {

/// The desktop the launcher runs on, as the operations use it: starting programs (the game, a
/// new launcher build) and showing folders. Every front end uses the same one, system_desktop();
/// tests put a recording one in its place. Failures come as the platform layer reports them.
class Desktop {
public:
    virtual ~Desktop() = default;

    /// Starts `program` with `args` in `working_dir` as an independent process, without waiting
    /// for it; gives its process id.
    virtual platform::Result<unsigned long>
    start_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::filesystem::path& working_dir) = 0;

    /// Shows `dir` in the desktop's file manager; the error's message is the desktop's reason.
    virtual platform::Result<void> open_folder(const std::filesystem::path& dir) = 0;
};

/// The desktop of this machine, through the platform layer; lives for the whole process.
Desktop& system_desktop();

} // namespace brimvale
