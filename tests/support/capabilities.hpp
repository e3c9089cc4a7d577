#pragma once

namespace brimvale::test {

/// Whether a test can make a symbolic link itself here: tried once, in a folder of its own.
/// Linux can; under Wine (and with the Windows C++ library's std::filesystem) a test cannot.
bool can_make_symlinks();

/// Whether the program runs under Wine rather than on Windows itself.
bool running_under_wine();

} // namespace brimvale::test
