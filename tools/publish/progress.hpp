#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace brimvale::dist {

/// A one-line progress bar on standard error, drawn only when `enabled`. The line is cleared when
/// the bar goes away, so later messages start on a clean line.
class Progress {
public:
    Progress(std::string label, std::uint64_t total, bool enabled);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    /// Safe to call from several threads.
    void advance(std::uint64_t bytes);

private:
    void draw();

    std::mutex mutex_;
    std::string label_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    bool enabled_;
    std::chrono::steady_clock::time_point last_draw_{};
};

} // namespace brimvale::dist
