#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/app/app_state.hpp"
#include "core/model/settings.hpp"

namespace brimvale {

/// What get_state and save_settings answer: the settings in force and what follows from them.
struct StateView {
    Settings settings;
    /// The origin requests go to: the settings' override when set, else the built-in one.
    std::string server_url;
    std::string default_server_url;
    /// Display texts of the install directory in force and the profile's configuration folder.
    std::string install_dir;
    std::string config_dir;
    /// From the install state found there; empty when nothing is installed.
    std::string installed_version;
    std::string entry_point;
    std::string launcher_version;
    /// The Base64 key release manifests must be signed with.
    std::string signing_key;
    /// Whether the installed game can start without the network: an install state exists and its
    /// entry point is a regular file in the install directory.
    bool playable = false;

    bool operator==(const StateView&) const = default;
};

/// The view of `state` as it stands. Never fails.
StateView build_state_view(const AppState& state);

/// The object the page receives, keys in field order.
nlohmann::ordered_json to_json(const StateView& view);

} // namespace brimvale
