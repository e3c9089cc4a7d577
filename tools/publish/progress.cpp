/*
 * Draws a byte-count progress bar on one standard error line: the constructor draws it once at
 * zero, advance adds bytes under a mutex and redraws at most every tenth of a second, and the
 * destructor erases the line so later output starts clean.
 */
#include "progress.hpp"

#include <algorithm>
#include <cstdio>

namespace brimvale::dist {

namespace {

constexpr int bar_width = 30;
// Redrawing more often than this only costs time; the eye cannot follow it.
constexpr auto redraw_interval = std::chrono::milliseconds(100);

} // namespace

Progress::Progress(std::string label, std::uint64_t total, bool enabled)
    : label_(std::move(label)), total_(total), enabled_(enabled) {
    draw();
}

Progress::~Progress() {
    if (enabled_) {
        // Carriage return then erase-to-end-of-line leaves the cursor at the start of an empty
        // line.
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
}

void Progress::advance(std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    done_ += bytes;
    if (enabled_ && std::chrono::steady_clock::now() - last_draw_ >= redraw_interval) {
        draw();
    }
}

void Progress::draw() {
    if (!enabled_) {
        return;
    }
    last_draw_ = std::chrono::steady_clock::now();
    // A total of zero shows as complete; otherwise the share is capped at 1, so 50 of 200 bytes
    // gives 0.25, 7 of the 30 marks after truncation, and 25.0%.
    const double share =
        total_ == 0 ? 1.0 : std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_));
    const int filled = static_cast<int>(share * bar_width);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(bar_width - filled), '-');
    std::fprintf(stderr, "\r\033[K%s [%s] %5.1f%% %.1f/%.1f MiB", label_.c_str(), bar.c_str(),
                 share * 100.0, static_cast<double>(done_) / 1048576.0,
                 static_cast<double>(total_) / 1048576.0);
    std::fflush(stderr);
}

} // namespace brimvale::dist
