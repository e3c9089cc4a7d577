#pragma once

#include <span>

namespace brimvale::shell {

inline constexpr int window_icon_size = 16;

/// The window's icon: 16 by 16 pixels, 8-bit RGBA, rows top to bottom (1024 bytes; generated at
/// build time).
std::span<const unsigned char> window_icon_rgba();

} // namespace brimvale::shell
