#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brimvale {

/// The desktop the launcher runs on, as the operations use it: starting programs (the game, a
/// new launcher build) and showing folders. Every front end uses the same one, system_desktop();
/// tests put a recording one in its place.
class Desktop {
public:
    virtual ~Desktop() = default;

    /// Starts `program` with `args` in `working_dir` as an independent process, without waiting
    /// for it; returns its process id. Throws std::system_error.
    virtual unsigned long start_process(const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        const std::filesystem::path& working_dir) = 0;

    /// Shows `dir` in the desktop's file manager. Throws std::runtime_error with the desktop's
    /// reason.
    virtual void open_folder(const std::filesystem::path& dir) = 0;
};

/// The desktop of this machine, through the platform layer; lives for the whole process.
Desktop& system_desktop();

} // namespace brimvale
