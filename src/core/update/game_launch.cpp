#include "core/update/game_launch.hpp"

#include "core/model/error.hpp"
#include "core/model/install_dir.hpp"
#include "core/model/install_state.hpp"
#include "core/model/paths.hpp"
#include "core/model/safe_join.hpp"
#include "core/model/text.hpp"
#include "core/platform/dir.hpp"

namespace brimvale {

namespace {

constexpr std::string_view not_installed = "no game is installed yet \u2014 run the update first";

} // namespace

std::vector<std::string> game_arguments(const std::filesystem::path& data_dir,
                                        const Settings& settings) {
    std::vector<std::string> args{
        "--",
        "--config-dir=" + display_text(game_config_dir(data_dir, settings.profile)),
        "--profile=" + settings.profile,
        "--channel=" + settings.channel,
    };
    for (auto& arg : filter_extra_args(settings.extra_args)) {
        args.push_back(std::move(arg));
    }
    return args;
}

nlohmann::ordered_json to_json(const LaunchResult& result) {
    nlohmann::ordered_json out;
    out["pid"] = result.pid;
    out["command"] = result.command;
    return out;
}

LaunchResult launch_game(const std::filesystem::path& data_dir, Settings settings,
                         const std::vector<std::string>& extra_args, Desktop& desktop) {
    settings.extra_args.insert(settings.extra_args.end(), extra_args.begin(), extra_args.end());
    // The settings may have been written by hand or by an earlier version: checked again here.
    require_own_game_arguments(settings);
    const auto install_dir = install_dir_for(data_dir, settings);
    const InstallState installed = load_install_state(install_dir);
    if (installed.entry_point.empty()) {
        throw LauncherError::message(std::string(not_installed));
    }
    std::filesystem::path program;
    try {
        program = safe_join(install_dir, installed.entry_point);
    } catch (const LauncherError&) {
        // An unsafe recorded entry point is reported like a missing install, not as a path error.
        throw LauncherError::message(std::string(not_installed));
    }
    create_directories_or_throw(game_config_dir(data_dir, settings.profile));
    const std::vector<std::string> args = game_arguments(data_dir, settings);

    // The program is looked at through the install directory without following a link: a
    // link there could start a program from anywhere.
    bool present = false;
    if (const auto dir = platform::Dir::open(install_dir)) {
        const auto entry = dir->stat(inside_path(installed.entry_point));
        present = entry && entry->type == platform::EntryType::regular;
    }
    if (!present) {
        throw LauncherError::message("the game executable is missing: " + display_text(program));
    }
    const auto started = desktop.start_process(program, args, install_dir);
    if (!started) {
        throw LauncherError::io(program, started.error().code);
    }
    const unsigned long pid = *started;

    LaunchResult result{pid, {display_text(program)}};
    result.command.insert(result.command.end(), args.begin(), args.end());
    return result;
}

} // namespace brimvale
