// Build step: draws the launcher's emblem (a mint shield over ink) and writes the window icon as a
// C++ source plus the desktop icons as PNG files.
//
//     draw_icons ICON_SOURCE.cpp PNG_DIR SIZE...
//
// PNG_DIR receives one "{SIZE}.png" per size, and "launcher.ico" holding every size (32-bit
// images stored as PNG, as Windows reads them) for the Windows programs' icon resource.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

namespace {

struct Colour {
    double r, g, b;
};

// The page's colours: mint for the emblem, ink for the shield's field.
constexpr Colour mint{0x37 / 255.0, 0xe0 / 255.0, 0x8f / 255.0};
constexpr Colour ink{0x21 / 255.0, 0x47 / 255.0, 0x4d / 255.0};

// Half the width of a shield at height y (both in units of the icon's side), centred at x = 0.5,
// from `top` to the point at `bottom`: straight sides that curve in to the point.
double shield_half_width(double y, double top, double bottom, double half) {
    if (y < top || y > bottom) {
        return -1.0;
    }
    const double shoulder = top + (bottom - top) * 0.42;
    if (y <= shoulder) {
        return half;
    }
    const double t = (y - shoulder) / (bottom - shoulder);
    return half * std::pow(std::cos(t * std::numbers::pi / 2.0), 0.75);
}

bool inside_shield(double x, double y, double inset) {
    const double half = shield_half_width(y, 0.06 + inset, 0.95 - inset * 1.6, 0.40 - inset);
    return half >= 0.0 && std::abs(x - 0.5) <= half;
}

// A peak over the vale: an upward chevron in the middle of the shield.
bool inside_chevron(double x, double y) {
    const double dx = std::abs(x - 0.5);
    const double apex = 0.30;
    const double thickness = 0.13;
    const double upper = apex + dx * 1.05;
    return dx <= 0.25 && y >= upper && y <= upper + thickness;
}

// Colour and coverage of the emblem at one point.
std::pair<Colour, double> sample(double x, double y) {
    if (!inside_shield(x, y, 0.0)) {
        return {ink, 0.0};
    }
    if (!inside_shield(x, y, 0.075) || inside_chevron(x, y)) {
        return {mint, 1.0};
    }
    return {ink, 1.0};
}

std::vector<unsigned char> draw(int size) {
    constexpr int grid = 8; // samples per pixel and axis
    std::vector<unsigned char> rgba(static_cast<std::size_t>(size) * size * 4);
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < grid; ++sy) {
                for (int sx = 0; sx < grid; ++sx) {
                    const double x = (px + (sx + 0.5) / grid) / size;
                    const double y = (py + (sy + 0.5) / grid) / size;
                    const auto [colour, coverage] = sample(x, y);
                    r += colour.r * coverage;
                    g += colour.g * coverage;
                    b += colour.b * coverage;
                    a += coverage;
                }
            }
            auto* pixel = &rgba[(static_cast<std::size_t>(py) * size + px) * 4];
            const double samples = grid * grid;
            // Straight (not premultiplied) alpha, as PNG and GdkPixbuf expect.
            const auto channel = [&](double sum) {
                return static_cast<unsigned char>(std::lround(a > 0 ? sum / a * 255.0 : 0.0));
            };
            pixel[0] = channel(r);
            pixel[1] = channel(g);
            pixel[2] = channel(b);
            pixel[3] = static_cast<unsigned char>(std::lround(a / samples * 255.0));
        }
    }
    return rgba;
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xff);
    }
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    put_u32(out, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

std::string png(const std::vector<unsigned char>& rgba, int size) {
    std::string rows;
    for (int y = 0; y < size; ++y) {
        rows += '\0'; // no filter
        rows.append(reinterpret_cast<const char*>(&rgba[static_cast<std::size_t>(y) * size * 4]),
                    static_cast<std::size_t>(size) * 4);
    }
    uLongf packed_size = compressBound(rows.size());
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                  reinterpret_cast<const Bytef*>(rows.data()), rows.size(), 9) != Z_OK) {
        throw std::runtime_error("zlib could not compress the image");
    }
    packed.resize(packed_size);

    std::string header;
    put_u32(header, static_cast<std::uint32_t>(size));
    put_u32(header, static_cast<std::uint32_t>(size));
    header += std::string("\x08\x06\x00\x00\x00", 5); // 8-bit RGBA, no interlace

    std::string out = "\x89PNG\r\n\x1a\n";
    put_chunk(out, "IHDR", header);
    put_chunk(out, "IDAT", packed);
    put_chunk(out, "IEND", {});
    return out;
}

void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

void put_u16_le(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
}

void put_u32_le(std::string& out, std::uint32_t value) {
    put_u16_le(out, value & 0xffff);
    put_u16_le(out, value >> 16);
}

// An icon file: its header, one directory entry per image, then the images.
std::string ico(const std::vector<std::pair<int, std::string>>& images) {
    std::string out;
    put_u16_le(out, 0); // reserved
    put_u16_le(out, 1); // an icon, not a cursor
    put_u16_le(out, static_cast<std::uint32_t>(images.size()));
    auto offset = static_cast<std::uint32_t>(6 + 16 * images.size());
    for (const auto& [size, image] : images) {
        const char side = static_cast<char>(size >= 256 ? 0 : size); // 0 stands for 256
        out += side;
        out += side;
        out += '\0'; // no palette
        out += '\0';
        put_u16_le(out, 1);  // colour planes
        put_u16_le(out, 32); // bits per pixel
        put_u32_le(out, static_cast<std::uint32_t>(image.size()));
        put_u32_le(out, offset);
        offset += static_cast<std::uint32_t>(image.size());
    }
    for (const auto& entry : images) {
        out += entry.second;
    }
    return out;
}

std::string icon_source(const std::vector<unsigned char>& rgba) {
    std::ostringstream source;
    source << "// Generated by draw_icons; do not edit.\n#include \"shell/window_icon.hpp\"\n\n"
           << "namespace brimvale::shell {\n\nnamespace {\n\nconst unsigned char pixels["
           << rgba.size() << "] = {";
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        source << (i % 16 == 0 ? "\n" : "") << static_cast<unsigned>(rgba[i]) << ',';
    }
    source << "\n};\n\n} // namespace\n\n"
           << "std::span<const unsigned char> window_icon_rgba() {\n    return pixels;\n}\n\n"
           << "} // namespace brimvale::shell\n";
    return source.str();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: draw_icons ICON_SOURCE.cpp PNG_DIR SIZE...\n";
        return 2;
    }
    try {
        write(argv[1], icon_source(draw(16)));
        const std::filesystem::path png_dir = argv[2];
        std::filesystem::create_directories(png_dir);
        std::vector<std::pair<int, std::string>> images;
        for (int i = 3; i < argc; ++i) {
            const int size = std::stoi(argv[i]);
            if (size < 1 || size > 1024) {
                throw std::runtime_error("unsupported icon size " + std::string(argv[i]));
            }
            images.emplace_back(size, png(draw(size), size));
            write(png_dir / (std::to_string(size) + ".png"), images.back().second);
        }
        std::erase_if(images, [](const auto& image) { return image.first > 256; });
        write(png_dir / "launcher.ico", ico(images));
    } catch (const std::exception& e) {
        std::cerr << "draw_icons: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
