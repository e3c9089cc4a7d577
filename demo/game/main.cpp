// The demo game client. It prints a banner with its version, then records how it was started
// (its arguments and working directory) as one JSON line, on standard output and in
// "last-launch.json" inside the directory named by its --config-dir= argument.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace {

constexpr std::string_view config_dir_option = "--config-dir=";

// Writes `text` through a temporary beside `target` and a rename, so a reader never sees half a
// record.
bool write_record(const std::filesystem::path& target, const std::string& text) {
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, target, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec); // best effort; the failure is reported below
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::cout << "Brimvale demo game " << BRIMVALE_DEMO_GAME_VERSION << std::endl;

    nlohmann::ordered_json record;
    record["args"] = nlohmann::ordered_json::array();
    std::string config_dir;
    bool config_dir_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        record["args"].push_back(std::string(arg));
        if (!config_dir_given && arg.starts_with(config_dir_option)) {
            config_dir = std::string(arg.substr(config_dir_option.size()));
            config_dir_given = true;
        }
    }
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    record["cwd"] = ec ? std::string() : cwd.string();

    // Arguments are bytes; anything that is not UTF-8 shows as U+FFFD rather than stopping the
    // game.
    const std::string text =
        record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    std::cout << text << std::flush;

    if (!config_dir_given) {
        return 0;
    }
    if (config_dir.empty()) {
        std::cerr << "brimvale-demo-game: --config-dir= names no directory\n";
        return 1;
    }
    std::filesystem::create_directories(config_dir, ec);
    if (ec) {
        std::cerr << "brimvale-demo-game: cannot create " << config_dir << ": " << ec.message()
                  << "\n";
        return 1;
    }
    const auto target = std::filesystem::path(config_dir) / "last-launch.json";
    if (!write_record(target, text)) {
        std::cerr << "brimvale-demo-game: cannot write " << target.string() << "\n";
        return 1;
    }
    return 0;
}
