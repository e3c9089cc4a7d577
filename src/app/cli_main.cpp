// brimvale-cli: the launcher's commands without a window, for scripts, servers and support.
//
//   brimvale-cli [--events] COMMAND [ARGS_JSON] [-- COMMAND [ARGS_JSON]]...
//
// Runs the commands in order on one application state and prints each JSON result as one line.
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "commands.hpp"
#include "error.hpp"
#include "platform/platform.hpp"
#include "startup.hpp"

namespace brimvale {
namespace {

constexpr std::string_view usage =
    "usage: brimvale-cli [--events] COMMAND [ARGS_JSON] [-- COMMAND [ARGS_JSON]]...\n"
    "\n"
    "Runs launcher commands in order and prints each JSON result as one line.\n"
    "  --events   print every event as a JSON line on standard error\n"
    "\n"
    "Commands: get_state, save_settings {\"newSettings\": {...}}, check_update, apply_update,\n"
    "          cancel_update, launch_game, open_folder {\"path\": \"...\"}, repair_install\n";

struct Invocation {
    std::string command;
    std::string args = "{}";
};

std::string compact(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string format_bytes(std::uint64_t bytes) {
    static constexpr const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

// The headless front end: events go to standard error, as JSON lines or as a progress bar.
class CliHost : public Host {
public:
    explicit CliHost(bool print_events)
        : print_events_(print_events), draw_bar_(::isatty(2) == 1) {}

    void emit(std::string_view event, const std::string& payload_json) override {
        if (print_events_) {
            std::cerr << R"({"event":)" << nlohmann::json(std::string(event)).dump()
                      << R"(,"payload":)" << payload_json << "}\n";
            return;
        }
        if (draw_bar_ && event == "brimvale://progress") {
            draw_progress(payload_json);
        }
    }

    // A headless run simply ends when its commands are done.
    void request_exit(int) override {}

    std::filesystem::path resource_dir() const override {
        return current_executable().parent_path();
    }

    std::filesystem::path current_executable() const override {
        return platform::current_executable();
    }

    void start_process(const std::filesystem::path& program,
                       const std::vector<std::string>& args) override {
        platform::start_detached(program, args, std::filesystem::current_path());
    }

    void finish_bar() {
        if (bar_shown_) {
            std::cerr << '\n';
            bar_shown_ = false;
        }
    }

private:
    void draw_progress(const std::string& payload_json) {
        const auto event = nlohmann::json::parse(payload_json, nullptr, false);
        if (!event.is_object()) {
            return;
        }
        const double percent = event.value("percent", 0.0);
        constexpr int width = 30;
        const int filled = static_cast<int>(percent / 100.0 * width);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.resize(width, '-');
        char line[512];
        std::snprintf(line, sizeof line, "\r\x1b[2K%-8s [%s] %5.1f%% %s / %s  %s",
                      event.value("phase", "").c_str(), bar.c_str(), percent,
                      format_bytes(event.value("bytes_done", std::uint64_t{0})).c_str(),
                      format_bytes(event.value("bytes_total", std::uint64_t{0})).c_str(),
                      event.value("file", "").c_str());
        std::cerr << line << std::flush;
        bar_shown_ = true;
    }

    bool print_events_;
    bool draw_bar_;
    bool bar_shown_ = false;
};

int run(int argc, char** argv) {
    bool events = false;
    std::vector<Invocation> invocations;
    int i = 1;
    if (i < argc && std::string_view(argv[i]) == "--events") {
        events = true;
        ++i;
    }
    if (i < argc && (std::string_view(argv[i]) == "-h" || std::string_view(argv[i]) == "--help")) {
        std::cout << usage;
        return 0;
    }
    while (i < argc) {
        Invocation invocation{argv[i++]};
        if (invocation.command.empty() || invocation.command.starts_with("-")) {
            std::cerr << "brimvale-cli: expected a command, got '" << invocation.command << "'\n\n"
                      << usage;
            return 2;
        }
        if (i < argc && std::string_view(argv[i]) != "--") {
            invocation.args = argv[i++];
        }
        invocations.push_back(std::move(invocation));
        if (i < argc) {
            if (std::string_view(argv[i]) != "--" || i + 1 == argc) {
                std::cerr << "brimvale-cli: expected '-- COMMAND' after '"
                          << invocations.back().command << "'\n\n"
                          << usage;
                return 2;
            }
            ++i;
        }
    }
    if (invocations.empty()) {
        std::cerr << usage;
        return 2;
    }

    std::unique_ptr<AppState> state;
    try {
        state = start_up();
    } catch (const LauncherError& error) {
        std::cerr << startup_failure_line(error);
        return 1;
    }

    CliHost host(events);
    for (const auto& invocation : invocations) {
        CommandOutcome outcome;
        if (invocation.command == "check_launcher_update" ||
            invocation.command == "apply_launcher_update") {
            outcome = {
                false,
                LauncherError::message("the launcher updates itself from its window").to_json()};
        } else {
            outcome = dispatch(*state, host, invocation.command, invocation.args);
        }
        host.finish_bar();
        std::cout << compact(outcome.value) << std::endl;
        if (!outcome.ok) {
            return 1;
        }
    }
    return 0;
}

} // namespace
} // namespace brimvale

int main(int argc, char** argv) {
    return brimvale::run(argc, argv);
}
