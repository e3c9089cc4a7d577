#pragma once

#include <string_view>

// The page API as WebKitGTK carries it: script message handlers with replies.
namespace brimvale::shell {

/// The script message channel of command calls: "COMMAND\nARGS_JSON".
inline constexpr const char* invoke_channel = "brimvale_invoke";
/// The script message channel of the folder picker: {"defaultPath": TEXT}.
inline constexpr const char* pick_folder_channel = "brimvale_pick_folder";

/// Defines window.brimvale (invoke, listen, pickFolder) over WebKit's message handlers before
/// any script of the page runs.
std::string_view page_api_script();

} // namespace brimvale::shell
