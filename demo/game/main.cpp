// The demo game client. It prints a banner with its version, then records how it was started
// (its arguments and working directory) as one JSON line, on standard output and in
// "last-launch.json" inside the directory named by its --config-dir= argument. On Windows it reads
// its arguments as UTF-16 and records them, and its paths, in UTF-8.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#endif

extern const char* const brimvale_demo_game_version; // version.cpp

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

#ifdef _WIN32
// Windows keeps paths and arguments in UTF-16; the record holds them in UTF-8, where an unpaired
// surrogate shows as U+FFFD.
std::string utf8(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int wide_length = static_cast<int>(text.size());
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), wide_length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), wide_length, out.data(), length, nullptr,
                          nullptr);
    return out;
}

std::string path_text(const std::filesystem::path& path) {
    return utf8(path.native());
}

// `text` is always valid UTF-8 here: it was made by utf8().
std::filesystem::path path_from_text(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string argument_text(const wchar_t* arg) {
    return utf8(arg);
}
#else
std::string path_text(const std::filesystem::path& path) {
    return path.string();
}

std::filesystem::path path_from_text(const std::string& text) {
    return text;
}

std::string argument_text(const char* arg) {
    return arg;
}
#endif

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    // The record on standard output has the same bytes as the file: no CR added before LF.
    _setmode(_fileno(stdout), _O_BINARY);
#else
int main(int argc, char** argv) {
#endif
    std::cout << "Brimvale demo game " << brimvale_demo_game_version << std::endl;

    nlohmann::ordered_json record;
    record["args"] = nlohmann::ordered_json::array();
    std::string config_dir;
    bool config_dir_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string text = argument_text(argv[i]);
        const std::string_view arg = text;
        record["args"].push_back(text);
        if (!config_dir_given && arg.starts_with(config_dir_option)) {
            config_dir = std::string(arg.substr(config_dir_option.size()));
            config_dir_given = true;
        }
    }
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    record["cwd"] = ec ? std::string() : path_text(cwd);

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
    const auto config_path = path_from_text(config_dir);
    std::filesystem::create_directories(config_path, ec);
    if (ec) {
        std::cerr << "brimvale-demo-game: cannot create " << config_dir << ": " << ec.message()
                  << "\n";
        return 1;
    }
    const auto target = config_path / "last-launch.json";
    if (!write_record(target, text)) {
        std::cerr << "brimvale-demo-game: cannot write " << path_text(target) << "\n";
        return 1;
    }
    return 0;
}
