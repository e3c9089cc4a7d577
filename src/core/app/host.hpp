#pragma once

/// The app layer: the state every command works on (AppState), the commands the page and the
/// headless launcher call, the operations as they run on that state, the Host a front end
/// implements and the start-up. It may include every layer below: update, transfer, model and
/// platform.

#include <filesystem>
#include <string>
#include <vector>

#include "core/platform/result.hpp"
#include "core/update/desktop.hpp"
#include "core/update/operation.hpp"

namespace brimvale {

/// All the core sees of its front end (the window or the headless launcher): only what differs
/// between them. Its events reach the page through the EventSink side; programs start and folders
/// open through the desktop, the same for every front end.
class Host : public EventSink {
public:
    explicit Host(Desktop& desktop = system_desktop()) : desktop_(desktop) {}

    /// Asks the front end to end the process with `status` once it can.
    virtual void request_exit(int status) = 0;

    /// The directory of the resources installed with the launcher.
    virtual platform::Result<std::filesystem::path> resource_dir() const = 0;

    /// The running executable's path.
    virtual platform::Result<std::filesystem::path> current_executable() const = 0;

    /// The arguments the launcher starts its new build with after replacing itself: by default
    /// "--after-self-update" alone; a front end that was chosen by its arguments puts those
    /// first, so that the new build comes back as the same front end.
    virtual std::vector<std::string> relaunch_arguments() const { return {"--after-self-update"}; }

    /// Where programs start and folders open.
    Desktop& desktop() const { return desktop_; }

private:
    Desktop& desktop_;
};

} // namespace brimvale
