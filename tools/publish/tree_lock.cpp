#include "tree_lock.hpp"

#include <cstdio>
#include <thread>

#include "core/model/text.hpp"
#include "core/platform/dir.hpp"
#include "failure.hpp"
#include "storage.hpp"

namespace brimvale::dist {

TreeLock TreeLock::acquire(const std::filesystem::path& root, std::chrono::seconds wait) {
    make_directories(root);
    const auto dir = platform::Dir::open(root);
    if (!dir) {
        throw Failure("cannot open the tree " + display_text(root) + ": " +
                      system_text(dir.error()));
    }
    // The other holder is another process, whose end no event here can announce: the lock is
    // tried again at short intervals until the wait runs out.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool announced = false;
    for (;;) {
        auto lock = dir->lock(tree_lock_name);
        if (lock) {
            return TreeLock(std::move(*lock));
        }
        if (lock.error().reason != platform::Reason::in_use) {
            throw Failure("cannot lock the tree " + display_text(root) + ": " +
                          system_text(lock.error()));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw Failure("another publish holds " + display_text(root));
        }
        // Said once, so a studio engineer sees why the run stands still.
        if (!announced) {
            const long long seconds = static_cast<long long>(wait.count());
            std::fprintf(stderr, "brimvale-dist: another publish holds %s; waiting up to %lld %s\n",
                         display_text(root).c_str(), seconds, seconds == 1 ? "second" : "seconds");
            std::fflush(stderr);
            announced = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace brimvale::dist
