/*
 * Backs the Desktop interface with the platform layer's detached process start and file-manager
 * call, handing their results straight back; system_desktop returns one function-local static
 * instance, created on its first call.
 */
#include "core/update/desktop.hpp"

#include "core/platform/desktop.hpp"
#include "core/platform/process.hpp"

namespace brimvale {

namespace {

class SystemDesktop final : public Desktop {
public:
    platform::Result<unsigned long>
    start_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::filesystem::path& working_dir) override {
        return platform::start_detached(program, args, working_dir);
    }

    platform::Result<void> open_folder(const std::filesystem::path& dir) override {
        return platform::open_in_file_manager(dir);
    }
};

} // namespace

Desktop& system_desktop() {
    static SystemDesktop desktop;
    return desktop;
}

} // namespace brimvale
