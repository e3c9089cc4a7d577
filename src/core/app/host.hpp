#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/update/operation.hpp"

namespace brimvale {

/// All the core sees of its front end (the window or the headless launcher).
/// Its events reach the page through the EventSink side.
class Host : public EventSink {
public:
    /// Asks the front end to end the process with `status` once it can.
    virtual void request_exit(int status) = 0;

    /// The directory of the resources installed with the launcher. Throws std::system_error.
    virtual std::filesystem::path resource_dir() const = 0;

    /// The running executable's path. Throws std::system_error.
    virtual std::filesystem::path current_executable() const = 0;

    /// Starts `program` with `args` as an independent process, without waiting for it.
    /// Throws std::system_error.
    virtual void start_process(const std::filesystem::path& program,
                               const std::vector<std::string>& args) = 0;
};

} // namespace brimvale
