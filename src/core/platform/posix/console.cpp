#include "core/platform/console.hpp"

#include <csignal>
#include <sys/ioctl.h>
#include <unistd.h>

namespace brimvale::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

// A program started from a terminal shares its streams already.
void use_parent_console() {}

bool stdin_is_terminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

bool stdout_is_terminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

// A terminal here reads escape sequences itself.
bool stdout_takes_escapes() {
    return stdout_is_terminal();
}

bool stderr_takes_escapes() {
    return stderr_is_terminal();
}

Utf8Console::Utf8Console() = default;

Utf8Console::~Utf8Console() = default;

std::optional<unsigned> terminal_columns() {
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        winsize size{};
        if (::isatty(fd) == 1 && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
            return size.ws_col;
        }
    }
    return std::nullopt;
}

namespace {

// What the handler may touch: lock-free atomics only, as a signal handler may do nothing else.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
std::atomic<std::atomic<bool>*> interrupt_flag{nullptr};
std::atomic<int> interrupts{0};

void on_interrupt(int) {
    if (interrupts.fetch_add(1) > 0) {
        ::_exit(130);
    }
    if (std::atomic<bool>* flag = interrupt_flag.load()) {
        flag->store(true);
    }
}

} // namespace

void raise_flag_on_interrupt(std::atomic<bool>& flag) {
    interrupt_flag.store(&flag);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    // Interrupted system calls resume: the work notices the flag at its own next check.
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

} // namespace brimvale::platform
