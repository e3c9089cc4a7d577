#include "core/platform/desktop.hpp"

#include <gio/gio.h>

#include <string>

namespace brimvale::platform {

Result<void> open_in_file_manager(const std::filesystem::path& dir) {
    // The desktop's default handler for a file URI: no shell and no program name of ours.
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(std::filesystem::absolute(dir).c_str(), nullptr, &error);
    const bool opened = uri != nullptr && g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (opened) {
        return {};
    }
    std::string reason = error != nullptr ? error->message : "cannot open the folder";
    g_clear_error(&error);
    return Error{Reason::other, "open folder", dir, {}, std::move(reason)};
}

Result<void> open_in_browser(const std::string& url) {
    // The desktop's handler for the address itself: the address is never part of a command line.
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        return {};
    }
    std::string reason = error != nullptr ? error->message : "cannot open the browser";
    g_clear_error(&error);
    return Error{Reason::other, "open browser", {}, {}, std::move(reason)};
}

} // namespace brimvale::platform
