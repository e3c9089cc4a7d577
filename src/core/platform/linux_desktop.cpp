// The Linux desktop's services, apart from the rest of linux.cpp so that a program that needs
// only files and processes of the platform layer (hpatchz) does not link GIO.
#include "core/platform/platform.hpp"

#include <gio/gio.h>

#include <stdexcept>
#include <string>

namespace brimvale::platform {

void open_in_file_manager(const std::filesystem::path& dir) {
    // The desktop's default handler for a file URI: no shell and no program name of ours.
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(std::filesystem::absolute(dir).c_str(), nullptr, &error);
    const bool opened = uri != nullptr && g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (!opened) {
        const std::string text = error != nullptr ? error->message : "cannot open the folder";
        g_clear_error(&error);
        throw std::runtime_error(text);
    }
}

} // namespace brimvale::platform
