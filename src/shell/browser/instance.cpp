/*
 * Keeps one launcher per data folder and lets a second one find it. `claim` takes the folder's
 * lock file, and the holder publishes its page address with `publish` and removes it with
 * `withdraw`. A launcher that loses the claim calls `running_instance_url`, which polls that
 * address file until a complete address appears or ten seconds pass.
 */
#include "shell/browser/instance.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "core/model/error.hpp"
#include "core/platform/files.hpp"

namespace brimvale::shell {

namespace {

std::filesystem::path lock_file(const std::filesystem::path& data_dir) {
    return data_dir / "shell.lock";
}

std::filesystem::path address_file(const std::filesystem::path& data_dir) {
    return data_dir / "shell-address";
}

std::optional<std::string> read_address(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Written whole and renamed into place, so a complete address ends with its line break.
    if (!text.starts_with("http://127.0.0.1:") || !text.ends_with('\n')) {
        return std::nullopt;
    }
    text.pop_back();
    return text;
}

} // namespace

// Nothing means another launcher holds the lock; any other lock failure throws. The returned
// instance keeps the lock it took.
std::optional<ShellInstance> ShellInstance::claim(const std::filesystem::path& data_dir) {
    auto lock = platform::FileLock::try_acquire(lock_file(data_dir));
    if (!lock) {
        if (lock.error().reason == platform::Reason::in_use) {
            return std::nullopt;
        }
        throw LauncherError::io(lock_file(data_dir), lock.error().code);
    }
    return ShellInstance(data_dir, std::move(*lock));
}

void ShellInstance::publish(const std::string& url) const {
    // The address holds the token: the file is the player's alone from its first byte.
    const auto target = address_file(data_dir_);
    const auto temporary = platform::replacement_temporary(target);
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored); // a leftover of a launcher that was killed
    auto file = platform::File::create_private(temporary);
    if (!file) {
        throw LauncherError::io(temporary, file.error().code);
    }
    const std::string text = url + "\n";
    if (auto written = file->write_all(text.data(), text.size()); !written) {
        throw LauncherError::io(temporary, written.error().code);
    }
    *file = platform::File();
    std::error_code renamed;
    std::filesystem::rename(temporary, target, renamed);
    if (renamed) {
        throw LauncherError::io(target, renamed);
    }
}

void ShellInstance::withdraw() const noexcept {
    std::error_code ignored; // a stale address only costs a later start its wait
    std::filesystem::remove(address_file(data_dir_), ignored);
}

std::optional<std::string> running_instance_url(const std::filesystem::path& data_dir) {
    using namespace std::chrono_literals;
    // At 100 ms between reads this is about one hundred attempts before giving up.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        if (auto url = read_address(address_file(data_dir))) {
            return url;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(100ms);
    }
}

} // namespace brimvale::shell
