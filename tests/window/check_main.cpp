// brimvale-launcher-check: the launcher's window showing a page that checks the bridge, the
// policy and the event delivery from inside, with a stream of numbered events to receive.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/launcher.hpp"

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    std::atomic<bool> stop{false};
    std::thread emitter;
    brimvale::shell::LauncherHooks hooks;
    hooks.opened = [&](brimvale::shell::WindowHost& host) {
        emitter = std::thread([&stop, &host] {
            // About 10,000 events per second, from a thread other than the main loop's, the
            // way an update run reports its progress.
            constexpr std::uint64_t count = 60000;
            for (std::uint64_t seq = 0; seq < count && !stop.load();) {
                for (int i = 0; i < 20; ++i, ++seq) {
                    host.post("brimvale://check", nlohmann::json{{"seq", seq}}.dump());
                }
                std::this_thread::sleep_for(2ms);
            }
        });
    };
    hooks.closing = [&] {
        stop = true;
        if (emitter.joinable()) {
            emitter.join();
        }
    };
    return brimvale::shell::run_launcher(argc, argv, hooks);
}
