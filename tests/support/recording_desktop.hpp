/*
 * RecordingDesktop stands in for the system desktop. Calls from any thread are recorded under one
 * mutex, and the accessors return copies, so a test can read them while the core is still running.
 */
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/update/desktop.hpp"

namespace brimvale::test {

/// A desktop that starts nothing and opens nothing: it records the programs and folders it is
/// asked for.
class RecordingDesktop : public Desktop {
public:
    platform::Result<unsigned long> start_process(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  const std::filesystem::path&) override {
        std::lock_guard lock(mutex_);
        started_.emplace_back(program, args);
        // The returned number is the count of starts so far, so the first start reports 1 and the
        // second reports 2. The working directory is ignored.
        return static_cast<unsigned long>(started_.size());
    }
    platform::Result<void> open_folder(const std::filesystem::path& dir) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(dir);
        return {};
    }

    std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }
    std::vector<std::filesystem::path> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> started_;
    std::vector<std::filesystem::path> opened_;
};

} // namespace brimvale::test
