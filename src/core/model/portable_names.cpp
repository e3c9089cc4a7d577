/*
 * Finds the names in a set of relative paths that Windows could not hold or would read as
 * something else. windows_component_problems checks one component for device names, trailing dots
 * or spaces, forbidden and control characters, colons, short-name forms and length.
 * windows_name_issues splits each path on '/', runs those checks on every component, flags
 * one-component names matching the launcher's own files, and compares every folder and name by
 * windows_case_key to find paths that differ only by case. windows_case_key decodes UTF-8 with
 * next_code_point and folds each code point through case_runs in case_key. describe and
 * problem_text turn an issue into a sentence.
 */
#include "core/model/portable_names.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <unordered_map>

#include "core/model/install_state.hpp"

namespace brimvale {

namespace {

using namespace std::string_view_literals;

// Case mapping of every cased character, as runs: the code points first, first + step, ...,
// last each map to themselves plus delta. Derived from the Unicode 14 character database: each
// code point's simple uppercase mapping followed by the simple case folding of the result, kept
// where that differs from the code point itself. Sorted, and no run overlaps another.
struct CaseRun {
    char32_t first;
    char32_t last;
    // With step 2, only first, first + 2, ... map; the code points between fall outside the run.
    std::uint8_t step;
    // Signed, since a mapping can lower a code point as well as raise it.
    std::int32_t delta;
};

// Must stay sorted by first with no overlaps: case_key binary-searches it and looks only at the
// one run starting at or before a code point.
constexpr CaseRun case_runs[] = {
    {0x0041, 0x005A, 1, 32},     {0x00B5, 0x00B5, 1, 775},    {0x00C0, 0x00D6, 1, 32},
    {0x00D8, 0x00DE, 1, 32},     {0x0100, 0x012E, 2, 1},      {0x0131, 0x0131, 1, -200},
    {0x0132, 0x0136, 2, 1},      {0x0139, 0x0147, 2, 1},      {0x014A, 0x0176, 2, 1},
    {0x0178, 0x0178, 1, -121},   {0x0179, 0x017D, 2, 1},      {0x017F, 0x017F, 1, -268},
    {0x0181, 0x0181, 1, 210},    {0x0182, 0x0184, 2, 1},      {0x0186, 0x0186, 1, 206},
    {0x0187, 0x0187, 1, 1},      {0x0189, 0x018A, 1, 205},    {0x018B, 0x018B, 1, 1},
    {0x018E, 0x018E, 1, 79},     {0x018F, 0x018F, 1, 202},    {0x0190, 0x0190, 1, 203},
    {0x0191, 0x0191, 1, 1},      {0x0193, 0x0193, 1, 205},    {0x0194, 0x0194, 1, 207},
    {0x0196, 0x0196, 1, 211},    {0x0197, 0x0197, 1, 209},    {0x0198, 0x0198, 1, 1},
    {0x019C, 0x019C, 1, 211},    {0x019D, 0x019D, 1, 213},    {0x019F, 0x019F, 1, 214},
    {0x01A0, 0x01A4, 2, 1},      {0x01A6, 0x01A6, 1, 218},    {0x01A7, 0x01A7, 1, 1},
    {0x01A9, 0x01A9, 1, 218},    {0x01AC, 0x01AC, 1, 1},      {0x01AE, 0x01AE, 1, 218},
    {0x01AF, 0x01AF, 1, 1},      {0x01B1, 0x01B2, 1, 217},    {0x01B3, 0x01B5, 2, 1},
    {0x01B7, 0x01B7, 1, 219},    {0x01B8, 0x01B8, 1, 1},      {0x01BC, 0x01BC, 1, 1},
    {0x01C4, 0x01C4, 1, 2},      {0x01C5, 0x01C5, 1, 1},      {0x01C7, 0x01C7, 1, 2},
    {0x01C8, 0x01C8, 1, 1},      {0x01CA, 0x01CA, 1, 2},      {0x01CB, 0x01DB, 2, 1},
    {0x01DE, 0x01EE, 2, 1},      {0x01F1, 0x01F1, 1, 2},      {0x01F2, 0x01F4, 2, 1},
    {0x01F6, 0x01F6, 1, -97},    {0x01F7, 0x01F7, 1, -56},    {0x01F8, 0x021E, 2, 1},
    {0x0220, 0x0220, 1, -130},   {0x0222, 0x0232, 2, 1},      {0x023A, 0x023A, 1, 10795},
    {0x023B, 0x023B, 1, 1},      {0x023D, 0x023D, 1, -163},   {0x023E, 0x023E, 1, 10792},
    {0x0241, 0x0241, 1, 1},      {0x0243, 0x0243, 1, -195},   {0x0244, 0x0244, 1, 69},
    {0x0245, 0x0245, 1, 71},     {0x0246, 0x024E, 2, 1},      {0x0345, 0x0345, 1, 116},
    {0x0370, 0x0372, 2, 1},      {0x0376, 0x0376, 1, 1},      {0x037F, 0x037F, 1, 116},
    {0x0386, 0x0386, 1, 38},     {0x0388, 0x038A, 1, 37},     {0x038C, 0x038C, 1, 64},
    {0x038E, 0x038F, 1, 63},     {0x0391, 0x03A1, 1, 32},     {0x03A3, 0x03AB, 1, 32},
    {0x03C2, 0x03C2, 1, 1},      {0x03CF, 0x03CF, 1, 8},      {0x03D0, 0x03D0, 1, -30},
    {0x03D1, 0x03D1, 1, -25},    {0x03D5, 0x03D5, 1, -15},    {0x03D6, 0x03D6, 1, -22},
    {0x03D8, 0x03EE, 2, 1},      {0x03F0, 0x03F0, 1, -54},    {0x03F1, 0x03F1, 1, -48},
    {0x03F4, 0x03F4, 1, -60},    {0x03F5, 0x03F5, 1, -64},    {0x03F7, 0x03F7, 1, 1},
    {0x03F9, 0x03F9, 1, -7},     {0x03FA, 0x03FA, 1, 1},      {0x03FD, 0x03FF, 1, -130},
    {0x0400, 0x040F, 1, 80},     {0x0410, 0x042F, 1, 32},     {0x0460, 0x0480, 2, 1},
    {0x048A, 0x04BE, 2, 1},      {0x04C0, 0x04C0, 1, 15},     {0x04C1, 0x04CD, 2, 1},
    {0x04D0, 0x052E, 2, 1},      {0x0531, 0x0556, 1, 48},     {0x10A0, 0x10C5, 1, 7264},
    {0x10C7, 0x10C7, 1, 7264},   {0x10CD, 0x10CD, 1, 7264},   {0x13F8, 0x13FD, 1, -8},
    {0x1C80, 0x1C80, 1, -6222},  {0x1C81, 0x1C81, 1, -6221},  {0x1C82, 0x1C82, 1, -6212},
    {0x1C83, 0x1C84, 1, -6210},  {0x1C85, 0x1C85, 1, -6211},  {0x1C86, 0x1C86, 1, -6204},
    {0x1C87, 0x1C87, 1, -6180},  {0x1C88, 0x1C88, 1, 35267},  {0x1C90, 0x1CBA, 1, -3008},
    {0x1CBD, 0x1CBF, 1, -3008},  {0x1E00, 0x1E94, 2, 1},      {0x1E9B, 0x1E9B, 1, -58},
    {0x1E9E, 0x1E9E, 1, -7615},  {0x1EA0, 0x1EFE, 2, 1},      {0x1F08, 0x1F0F, 1, -8},
    {0x1F18, 0x1F1D, 1, -8},     {0x1F28, 0x1F2F, 1, -8},     {0x1F38, 0x1F3F, 1, -8},
    {0x1F48, 0x1F4D, 1, -8},     {0x1F59, 0x1F5F, 2, -8},     {0x1F68, 0x1F6F, 1, -8},
    {0x1F88, 0x1F8F, 1, -8},     {0x1F98, 0x1F9F, 1, -8},     {0x1FA8, 0x1FAF, 1, -8},
    {0x1FB8, 0x1FB9, 1, -8},     {0x1FBA, 0x1FBB, 1, -74},    {0x1FBC, 0x1FBC, 1, -9},
    {0x1FBE, 0x1FBE, 1, -7173},  {0x1FC8, 0x1FCB, 1, -86},    {0x1FCC, 0x1FCC, 1, -9},
    {0x1FD8, 0x1FD9, 1, -8},     {0x1FDA, 0x1FDB, 1, -100},   {0x1FE8, 0x1FE9, 1, -8},
    {0x1FEA, 0x1FEB, 1, -112},   {0x1FEC, 0x1FEC, 1, -7},     {0x1FF8, 0x1FF9, 1, -128},
    {0x1FFA, 0x1FFB, 1, -126},   {0x1FFC, 0x1FFC, 1, -9},     {0x2126, 0x2126, 1, -7517},
    {0x212A, 0x212A, 1, -8383},  {0x212B, 0x212B, 1, -8262},  {0x2132, 0x2132, 1, 28},
    {0x2160, 0x216F, 1, 16},     {0x2183, 0x2183, 1, 1},      {0x24B6, 0x24CF, 1, 26},
    {0x2C00, 0x2C2F, 1, 48},     {0x2C60, 0x2C60, 1, 1},      {0x2C62, 0x2C62, 1, -10743},
    {0x2C63, 0x2C63, 1, -3814},  {0x2C64, 0x2C64, 1, -10727}, {0x2C67, 0x2C6B, 2, 1},
    {0x2C6D, 0x2C6D, 1, -10780}, {0x2C6E, 0x2C6E, 1, -10749}, {0x2C6F, 0x2C6F, 1, -10783},
    {0x2C70, 0x2C70, 1, -10782}, {0x2C72, 0x2C72, 1, 1},      {0x2C75, 0x2C75, 1, 1},
    {0x2C7E, 0x2C7F, 1, -10815}, {0x2C80, 0x2CE2, 2, 1},      {0x2CEB, 0x2CED, 2, 1},
    {0x2CF2, 0x2CF2, 1, 1},      {0xA640, 0xA66C, 2, 1},      {0xA680, 0xA69A, 2, 1},
    {0xA722, 0xA72E, 2, 1},      {0xA732, 0xA76E, 2, 1},      {0xA779, 0xA77B, 2, 1},
    {0xA77D, 0xA77D, 1, -35332}, {0xA77E, 0xA786, 2, 1},      {0xA78B, 0xA78B, 1, 1},
    {0xA78D, 0xA78D, 1, -42280}, {0xA790, 0xA792, 2, 1},      {0xA796, 0xA7A8, 2, 1},
    {0xA7AA, 0xA7AA, 1, -42308}, {0xA7AB, 0xA7AB, 1, -42319}, {0xA7AC, 0xA7AC, 1, -42315},
    {0xA7AD, 0xA7AD, 1, -42305}, {0xA7AE, 0xA7AE, 1, -42308}, {0xA7B0, 0xA7B0, 1, -42258},
    {0xA7B1, 0xA7B1, 1, -42282}, {0xA7B2, 0xA7B2, 1, -42261}, {0xA7B3, 0xA7B3, 1, 928},
    {0xA7B4, 0xA7C2, 2, 1},      {0xA7C4, 0xA7C4, 1, -48},    {0xA7C5, 0xA7C5, 1, -42307},
    {0xA7C6, 0xA7C6, 1, -35384}, {0xA7C7, 0xA7C9, 2, 1},      {0xA7D0, 0xA7D0, 1, 1},
    {0xA7D6, 0xA7D8, 2, 1},      {0xA7F5, 0xA7F5, 1, 1},      {0xAB70, 0xABBF, 1, -38864},
    {0xFF21, 0xFF3A, 1, 32},     {0x10400, 0x10427, 1, 40},   {0x104B0, 0x104D3, 1, 40},
    {0x10570, 0x1057A, 1, 39},   {0x1057C, 0x1058A, 1, 39},   {0x1058C, 0x10592, 1, 39},
    {0x10594, 0x10595, 1, 39},   {0x10C80, 0x10CB2, 1, 64},   {0x118A0, 0x118BF, 1, 32},
    {0x16E40, 0x16E5F, 1, 32},   {0x1E900, 0x1E921, 1, 34},
};

// upper_bound finds the first run starting after c, so the run before it is the only one that can
// hold c. c maps only if it lies within that run and sits a whole number of steps from its first
// code point. Otherwise, or when c comes before every run, c is its own key. Values above 0x10FFFF
// from next_code_point fall past the last run and come back unchanged.
char32_t case_key(char32_t c) {
    const auto after =
        std::upper_bound(std::begin(case_runs), std::end(case_runs), c,
                         [](char32_t value, const CaseRun& run) { return value < run.first; });
    if (after == std::begin(case_runs)) {
        return c;
    }
    const CaseRun& run = *std::prev(after);
    if (c > run.last || (c - run.first) % run.step != 0) {
        return c;
    }
    // The delta may be negative, so the sum is taken in int32_t before it turns back into a code
    // point.
    return static_cast<char32_t>(static_cast<std::int32_t>(c) + run.delta);
}

// The code point at the start of `text` and its length in bytes; a byte that does not start a
// valid sequence stands for itself, above every code point, so it equals only the same byte.
char32_t next_code_point(std::string_view text, std::size_t& length) {
    // Reads byte i as unsigned, so lead and continuation bytes compare as 0x80 and above. The text
    // must not be empty, as byte(0) is read before any size check.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(0);
    length = 1;
    std::size_t count = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (b0 < 0x80) {
        return b0;
    }
    // Lead bytes 0xC0 and 0xC1 fall to the invalid branch, as they could only start an overlong
    // two-byte form; so do 0xF5 and above. For 0xC3 0xA9, count is 2 and value 0x03, then (0x03 <<
    // 6) | 0x29 = 0xE9 with length 2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        count = 2, value = b0 & 0x1F, minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        count = 3, value = b0 & 0x0F, minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        count = 4, value = b0 & 0x07, minimum = 0x10000;
    } else {
        // 0x110000 + b0 lies above every code point and differs for each lead byte, so an invalid
        // byte matches only the same byte; length stays 1, so the caller moves on one byte.
        return 0x110000 + b0;
    }
    // A sequence cut off by the end of the text is invalid in the same way.
    if (text.size() < count) {
        return 0x110000 + b0;
    }
    for (std::size_t i = 1; i < count; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0x110000 + b0;
        }
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // Refuses overlong forms (0xE0 0x80 0x80 decodes to 0, below the minimum 0x800), values beyond
    // Unicode, and surrogates, which UTF-8 may not encode.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0x110000 + b0;
    }
    length = count;
    return value;
}

// `upper` must already be uppercase ASCII: only `text` is folded, and only its letters a to z, so
// any other byte matches only itself.
bool equals_ascii_nocase(std::string_view text, std::string_view upper) {
    return text.size() == upper.size() &&
           std::equal(text.begin(), text.end(), upper.begin(), [](char a, char b) {
               return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
           });
}

// Windows takes the part of a name before its first dot, without the spaces that end it, for a
// device name: "nul.txt", "Con .log" and "aux.tar.gz" all open the device.
bool is_device_name(std::string_view component) {
    // With no dot, find gives npos and substr keeps the whole name. For "Con .log" the stem is
    // "Con ", trimmed to "Con", which matches CON.
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && stem.back() == ' ') {
        stem.remove_suffix(1);
    }
    for (const std::string_view device :
         {"CON"sv, "PRN"sv, "AUX"sv, "NUL"sv, "CONIN$"sv, "CONOUT$"sv}) {
        if (equals_ascii_nocase(stem, device)) {
            return true;
        }
    }
    // A stem under four bytes cannot hold COM or LPT and a number. A superscript digit takes two
    // bytes in UTF-8, so COM followed by one is five bytes long.
    if (stem.size() < 4 || !(equals_ascii_nocase(stem.substr(0, 3), "COM") ||
                             equals_ascii_nocase(stem.substr(0, 3), "LPT"))) {
        return false;
    }
    const std::string_view number = stem.substr(3);
    // COM1 to COM9, and the superscript digits one, two and three, which Windows reads as 1-3.
    return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\u00B9"sv ||
           number == "\u00B2"sv || number == "\u00B3"sv;
}

// A name in 8.3 form whose base holds a tilde after at least one character and before at
// least one more: the form Windows (NAME~1, NAME~12.EXT) and other implementations (LONG~TX4)
// give the second, short name of a long one. Such a name can open another file.
bool is_short_name_form(std::string_view component) {
    // With a dot, the extension must be one to three bytes with no further dot; "a~b.tar.gz" has
    // extension "tar.gz" and is not a short name.
    const std::size_t dot = component.find('.');
    const std::string_view base = component.substr(0, dot);
    if (dot != std::string_view::npos) {
        const std::string_view extension = component.substr(dot + 1);
        if (extension.empty() || extension.size() > 3 ||
            extension.find('.') != std::string_view::npos) {
            return false;
        }
    }
    // For "NAME~1" the base has six bytes and its tilde at 4, with 4 + 1 < 6, so it matches; "~1"
    // (tilde first) and "A~" (tilde last) do not.
    const std::size_t tilde = base.find('~');
    return base.size() <= 8 && tilde != std::string_view::npos && tilde >= 1 &&
           tilde + 1 < base.size();
}

// Each problem becomes an issue carrying the whole path and the offending component, which
// describe later prints.
void check_component(std::string_view path, std::string_view component,
                     std::vector<NameIssue>& issues) {
    for (const NameProblem problem : windows_component_problems(component)) {
        issues.push_back({std::string(path), problem, std::string(component)});
    }
}

} // namespace

// Returns every problem the component has, in a fixed order, so one name can give several: "CON."
// is both a device name and ends with a dot. An empty component has none. '/' is not among the
// forbidden characters; windows_name_issues splits on it before calling.
std::vector<NameProblem> windows_component_problems(std::string_view component) {
    std::vector<NameProblem> problems;
    if (component.empty()) {
        return problems;
    }
    if (is_device_name(component)) {
        problems.push_back(NameProblem::reserved_device);
    }
    if (component.back() == '.' || component.back() == ' ') {
        problems.push_back(NameProblem::trailing_dot_or_space);
    }
    if (component.find_first_of("<>\"|?*\\"sv) != std::string_view::npos) {
        problems.push_back(NameProblem::forbidden_character);
    }
    // Taking unsigned char keeps the bytes of multi-byte UTF-8 sequences, 0x80 and above, from
    // counting as control characters.
    if (std::any_of(component.begin(), component.end(), [](unsigned char c) { return c < 0x20; })) {
        problems.push_back(NameProblem::control_character);
    }
    if (component.find(':') != std::string_view::npos) {
        problems.push_back(NameProblem::alternate_stream);
    }
    if (is_short_name_form(component)) {
        problems.push_back(NameProblem::short_name);
    }
    // The limit counts bytes, not characters, so a name of multi-byte characters reaches it
    // sooner.
    if (component.size() > max_component_bytes) {
        problems.push_back(NameProblem::too_long);
    }
    return problems;
}

// Each text completes the sentence that describe builds; all are literals, so the views stay valid
// for the whole run.
std::string_view problem_text(NameProblem problem) noexcept {
    switch (problem) {
    case NameProblem::reserved_device:
        return "a device name on Windows";
    case NameProblem::trailing_dot_or_space:
        return "a name ending with a dot or a space, which Windows strips";
    case NameProblem::forbidden_character:
        return "a name holding a character Windows forbids (< > \" | ? * \\)";
    case NameProblem::control_character:
        return "a name holding a control character";
    case NameProblem::alternate_stream:
        return "a name holding a colon, which Windows reads as a data stream";
    case NameProblem::short_name:
        return "a short-name form that can stand for another file on Windows";
    case NameProblem::too_long:
        return "a name longer than 240 bytes";
    case NameProblem::case_twin:
        return "a path that differs from another only by case";
    case NameProblem::launcher_entry:
        return "the name of a file the launcher keeps in the install folder";
    }
    return "a name Windows cannot hold"; // unreachable: the switch names every problem
}

// A case twin's detail holds the other path, giving its own sentence. Every other issue's detail
// is the component, giving for example "a/CON.txt: CON.txt is a device name on Windows".
std::string describe(const NameIssue& issue) {
    if (issue.problem == NameProblem::case_twin) {
        return issue.path + " differs only by case from " + issue.detail;
    }
    return issue.path + ": " + issue.detail + " is " + std::string(problem_text(issue.problem));
}

// Two names that Windows reads as one get equal keys. Each code point goes through case_key and is
// encoded again as UTF-8, while each invalid byte is copied unchanged. The branches pick the
// encoding length by range; for 0xE9 the two-byte form gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
// 0xA9.
std::string windows_case_key(std::string_view name) {
    std::string key;
    key.reserve(name.size());
    while (!name.empty()) {
        std::size_t length = 0;
        const char32_t c = case_key(next_code_point(name, length));
        if (c > 0x10FFFF) {
            key.push_back(name[0]);
        } else if (c < 0x80) {
            key.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            key.push_back(static_cast<char>(0xC0 | (c >> 6)));
            key.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            key.push_back(static_cast<char>(0xE0 | (c >> 12)));
            key.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            key.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            key.push_back(static_cast<char>(0xF0 | (c >> 18)));
            key.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            key.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            key.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
        // length is at least 1, so the loop always advances and ends.
        name.remove_prefix(length);
    }
    return key;
}

std::vector<NameIssue> windows_name_issues(const std::vector<std::string_view>& paths) {
    std::vector<NameIssue> issues;
    // Every folder and file the paths name, by case key: the spelling first seen and the path
    // that used it.
    struct Seen {
        std::string spelling;
        std::string_view path;
    };
    // The views point into `paths`, which outlive the call; issues copy them into strings before
    // they are returned.
    std::unordered_map<std::string, Seen> seen;
    for (const std::string_view path : paths) {
        // The path without empty and "." components, as safe_join reads it, so "a//b" and "a/b"
        // are one path; the components' ends within it mark the folders on the way.
        std::string normal;
        std::vector<std::size_t> ends;
        std::size_t start = 0;
        // The last component ends at path.size(), making start one past it and ending the loop, so
        // a trailing '/' or an empty path yields a final empty component that is skipped. For
        // "a//b" the components are "a", "" and "b", giving normal "a/b" and ends {1, 3}.
        while (start <= path.size()) {
            std::size_t end = path.find('/', start);
            if (end == std::string_view::npos) {
                end = path.size();
            }
            const std::string_view component = path.substr(start, end - start);
            start = end + 1;
            if (component.empty() || component == "."sv) {
                continue;
            }
            // ".." is not checked as a name but stays in normal, so it still counts as a step on
            // the way.
            if (component != ".."sv) {
                check_component(path, component, issues);
            }
            if (!normal.empty()) {
                normal += '/';
            }
            normal += component;
            ends.push_back(normal.size());
        }
        // The launcher's own files lie at the top of the install folder, where Windows opens them
        // for any spelling of their names.
        if (ends.size() == 1) {
            const std::string key = windows_case_key(normal);
            for (const std::string_view own :
                 {install_state_file_name, install_state_temp_name, install_lock_file_name}) {
                if (key == windows_case_key(own)) {
                    issues.push_back({std::string(path), NameProblem::launcher_entry, normal});
                }
            }
        }
        // A path is one name on Windows with every path whose folders or own name compare
        // equal there; exact repeats are another matter and not reported here.
        for (const std::size_t end : ends) {
            // Each prefix, from the first folder down to the whole path, is looked up by its case
            // key, and the first spelling seen is kept. For "Data/a.bin" then "data/b.bin", the
            // prefix "data" finds "Data" and reports the second path as a twin of the first.
            std::string prefix = normal.substr(0, end);
            const auto [it, fresh] = seen.try_emplace(windows_case_key(prefix));
            if (fresh) {
                it->second = {std::move(prefix), path};
            } else if (it->second.spelling != prefix) {
                issues.push_back(
                    {std::string(path), NameProblem::case_twin, std::string(it->second.path)});
                // Stops at the first twin, so a path is reported once and its deeper prefixes are
                // not recorded.
                break;
            }
        }
    }
    return issues;
}

// The views point into the files' paths, which outlive the call; the result holds copies.
std::vector<NameIssue> windows_name_issues(const std::vector<ManifestFile>& files) {
    std::vector<std::string_view> paths;
    paths.reserve(files.size());
    for (const auto& file : files) {
        paths.push_back(file.path);
    }
    return windows_name_issues(paths);
}

} // namespace brimvale
