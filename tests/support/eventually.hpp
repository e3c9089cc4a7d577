#pragma once

#include <chrono>
#include <thread>

namespace brimvale::test {

/// Asks `done` every few milliseconds until it holds, for something another process does that
/// the test has no event for (a file a started program writes). False once `limit` has passed
/// without it: the limit only ends a wait for something that never comes, and lies far beyond
/// what the busiest machine takes.
template <class Done>
bool eventually(Done done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace brimvale::test
