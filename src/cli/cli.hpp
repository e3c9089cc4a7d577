#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app/app_state.hpp"

namespace brimvale::cli {

/// The exit statuses of brimvale-cli.
enum Exit : int {
    exit_ok = 0,
    exit_failed = 1,
    exit_usage = 2,
    /// status --check-only found an update waiting; verify found files that differ.
    exit_work_waiting = 3,
    exit_cancelled = 130,
};

/// Runs brimvale-cli with its arguments (without the program name). `interrupted` is raised by
/// Ctrl-C and SIGTERM once the run has started its work; it must outlive the process.
int run(const std::vector<std::string>& args, std::atomic<bool>& interrupted);

/// The JSON form: COMMAND [ARGS_JSON] [-- COMMAND [ARGS_JSON]]..., optionally after --events.
int run_json_form(const std::vector<std::string>& args, std::atomic<bool>& interrupted);

/// One compact JSON line's text, as the JSON form prints results.
std::string compact(const nlohmann::ordered_json& value);

/// While it lives, an interrupt raises the cancel flag of `state`: a running update stops at its
/// next piece and keeps its cache. The flag is raised again until the object ends, because the
/// start of an update run lowers it.
class CancelOnInterrupt {
public:
    CancelOnInterrupt(AppState& state, std::atomic<bool>& interrupted);
    CancelOnInterrupt(const CancelOnInterrupt&) = delete;
    CancelOnInterrupt& operator=(const CancelOnInterrupt&) = delete;
    ~CancelOnInterrupt();

private:
    struct Watch;
    std::unique_ptr<Watch> watch_;
};

} // namespace brimvale::cli
