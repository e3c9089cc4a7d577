#pragma once

#include <stdexcept>

namespace brimvale::dist {

/// What ends a command: its text becomes the one line "brimvale-dist: {text}" on standard error.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace brimvale::dist
