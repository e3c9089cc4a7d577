// safe_join on an install directory and a manifest path taken from the input: the text before
// the first line break is the install directory (made absolute), the rest the manifest path; an
// input without a line break is a manifest path under a fixed directory.
//
// A refusal is a LauncherError of kind Message with one of the three texts. An accepted path
// stays inside the install directory lexically and is exactly the install directory followed
// by the path's segments that are neither empty nor "."; such a path holds no "..", "\", ":" or
// NUL segment.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/model/error.hpp"
#include "core/model/safe_join.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace brimvale;

namespace {

// The result as the rules describe it, built segment by segment with the path type's own join.
std::filesystem::path expected_join(const std::filesystem::path& base, std::string_view path) {
    std::filesystem::path result = base;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view segment = path.substr(start, end - start);
        start = end + 1;
        fuzz::require(segment != "..", "no \"..\" segment is accepted");
        fuzz::require(segment.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos,
                      "no segment holding \"\\\", \":\" or NUL is accepted");
        if (!segment.empty() && segment != ".") {
            result /= std::string(segment);
        }
    }
    return result;
}

// Lexically inside: after removing "." and ".." from both, `base` is a leading part of `path`.
bool lexically_inside(const std::filesystem::path& path, const std::filesystem::path& base) {
    const std::filesystem::path relative =
        path.lexically_normal().lexically_relative(base.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::input_text(data, size);
    std::filesystem::path base = "/games/Brimvale";
    std::string_view path = input;
    if (const std::size_t line_end = input.find('\n'); line_end != std::string_view::npos) {
        base = "/" + std::string(input.substr(0, line_end));
        path = input.substr(line_end + 1);
    }

    std::filesystem::path joined;
    try {
        joined = safe_join(base, path);
    } catch (const LauncherError& error) {
        fuzz::require(error.kind() == ErrorKind::Message, "a refusal is a Message");
        const std::string& text = error.display();
        const std::string quoted(path);
        fuzz::require(text == "manifest contains an empty file path" ||
                          text == "manifest path escapes the install directory: " + quoted ||
                          text == "manifest path is not portable: " + quoted,
                      "a refusal has one of the three texts");
        return 0;
    }
    fuzz::require(!path.empty(), "the empty path is refused");
    fuzz::require(joined == expected_join(base, path),
                  "the result is the directory followed by the path's segments");
    fuzz::require(lexically_inside(joined, base), "the result stays inside the directory");
    return 0;
}
