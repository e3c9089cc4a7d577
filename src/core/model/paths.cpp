/*
 * Lays out every launcher directory and file under one data directory. Settings go in
 * config/launcher.json and per-profile game settings in config/client/<profile>. Installs go in
 * client/<channel>, with cache/downloads, logs and launcher beside them. It also creates those
 * directories and replaces files whole, turning filesystem failures into LauncherError::io that
 * names the failing path.
 */
#include "core/model/paths.hpp"

#include "core/model/error.hpp"
#include "core/platform/files.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/text.hpp"

namespace brimvale {

// Nothing when the platform reports no local application data directory; callers then need a data
// directory from elsewhere.
std::optional<std::filesystem::path> default_data_dir() {
    auto base = platform::local_app_data_dir();
    if (!base) {
        return std::nullopt;
    }
    return *base / "Brimvale";
}

std::filesystem::path config_dir(const std::filesystem::path& data_dir) {
    return data_dir / "config";
}

std::filesystem::path settings_file(const std::filesystem::path& data_dir) {
    return config_dir(data_dir) / "launcher.json";
}

std::filesystem::path settings_temp_file(const std::filesystem::path& data_dir) {
    return platform::replacement_temporary(settings_file(data_dir));
}

std::filesystem::path game_config_dir(const std::filesystem::path& data_dir,
                                      std::string_view profile) {
    // The profile and the channel are UTF-8 texts of the settings; a path made from a narrow
    // text directly would read them in the system's code page on Windows.
    return config_dir(data_dir) / "client" / platform::path_from_utf8(profile);
}

std::filesystem::path default_install_dir(const std::filesystem::path& data_dir,
                                          std::string_view channel) {
    // Each channel gets its own install directory, so two channels never share files.
    return data_dir / "client" / platform::path_from_utf8(channel);
}

std::filesystem::path cache_dir(const std::filesystem::path& data_dir) {
    return data_dir / "cache";
}

std::filesystem::path downloads_dir(const std::filesystem::path& data_dir) {
    return cache_dir(data_dir) / "downloads";
}

std::filesystem::path logs_dir(const std::filesystem::path& data_dir) {
    return data_dir / "logs";
}

std::filesystem::path launcher_dir(const std::filesystem::path& data_dir) {
    return data_dir / "launcher";
}

// Creating a directory that already exists is not an error. The error_code form lets the failure
// be rethrown as a LauncherError with the path.
void create_directories_or_throw(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        throw LauncherError::io(dir, ec);
    }
}

void replace_file_durably(const std::filesystem::path& target, std::string_view bytes) {
    // The error names the temporary when writing it failed, else the target.
    if (const auto replaced = platform::replace_file(target, bytes); !replaced) {
        throw LauncherError::io(replaced.error().path, replaced.error().code);
    }
}

void ensure_working_dirs(const std::filesystem::path& data_dir) {
    // cache is created as the parent of downloads. The per-profile and per-channel directories are
    // not created here.
    for (const auto& dir : {config_dir(data_dir), downloads_dir(data_dir), logs_dir(data_dir),
                            launcher_dir(data_dir)}) {
        create_directories_or_throw(dir);
    }
}

} // namespace brimvale
