#pragma once

/// The update layer: the operations that make the launcher do its work (plan an update, check for
/// one, carry it out, update the launcher itself, start the game). Each takes what it needs as
/// parameters (a copy of the settings, the release it works on, a cancel token and an event sink)
/// and holds no state between calls; the app layer keeps the shared records and calls them. This
/// layer may include the transfer, model and platform layers, never the app layer.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/update/events.hpp"

namespace brimvale {

class HttpClient;

/// Raised from another thread to stop a running operation at its next check.
using CancelToken = std::atomic<bool>;

/// What the checks share for the whole process: the launcher's data directory, the HTTP client
/// for manifests (safe to use from several threads) and the lock held while the file of accepted
/// release sequences is read, changed and written.
struct Workspace {
    std::filesystem::path data_dir;
    HttpClient& client;
    std::mutex& accepted_releases_lock;
};

} // namespace brimvale
