/*
 * Probes the test machine for what some tests need: whether symbolic links can be made here, and
 * whether a Windows build runs under Wine.
 */
#include "support/capabilities.hpp"

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#endif

#include "support/temp_dir.hpp"

namespace brimvale::test {

bool can_make_symlinks() {
    // The probe runs once, and every later call returns the stored answer.
    static const bool can = [] {
        TempDir dir;
        std::error_code ec;
        // The target does not need to exist, because symlink_status examines the link itself and
        // not what it points to.
        std::filesystem::create_symlink("target", dir / "link", ec);
        return !ec &&
               std::filesystem::is_symlink(std::filesystem::symlink_status(dir / "link", ec));
    }();
    return can;
}

bool running_under_wine() {
#ifdef _WIN32
    // Wine's ntdll exports its own version; Windows' does not.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

} // namespace brimvale::test
