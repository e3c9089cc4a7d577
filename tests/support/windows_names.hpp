/*
 * Supplies one shared table of Windows path-name cases: each case pairs the paths of one release
 * with the NameIssue entries the name rule is expected to report, in order. Filler components of
 * exact byte lengths come from long_name. UTF-8 strings built up front exercise case folding
 * beyond ASCII and the byte-based length limit.
 */
#pragma once

#include <string>
#include <vector>

#include "core/model/portable_names.hpp"

// Releases whose paths Windows cannot hold, and releases it can, with what the name rule says
// about each. The rule's own tests, the publisher's and the launcher's planning on Windows all run
// this one table.
namespace brimvale::test {

struct WindowsNameCase {
    const char* name;
    /// The paths of one release.
    std::vector<std::string> paths;
    /// What windows_name_issues reports, in its order; empty for a release Windows can hold.
    std::vector<NameIssue> issues;
};

// Every byte is the ASCII letter n, so byte count and character count agree and the length checks
// below land on exact values.
inline std::string long_name(std::size_t bytes) {
    return std::string(bytes, 'n');
}

// The table is rebuilt on each call and returned by value, so a test may change its copy freely.
inline std::vector<WindowsNameCase> windows_name_cases() {
    using P = NameProblem;
    // "Ärger" and "ärger", then "Ωmega" and "ωmega", in UTF-8.
    const std::string upper_a_umlaut = "\xC3\x84rger.txt";
    // Each pair differs only in the case of a non-ASCII first letter, so the case-twin rule must
    // fold more than ASCII letters to report them.
    const std::string lower_a_umlaut = "\xC3\xA4rger.txt";
    const std::string upper_omega = "\xCE\xA9mega.dat";
    const std::string lower_omega = "\xCF\x89mega.dat";
    // The device-name rule is expected to catch this COM spelling too; it is listed below as
    // reserved_device.
    const std::string com_superscript = "COM\xC2\xB9.log";
    // 240 bytes is the most one component may hold: this name passes, while the 241-byte one is
    // reported as too_long.
    const std::string two_hundred_forty = long_name(240);
    const std::string two_hundred_forty_one = long_name(241);
    // Three characters of two bytes each beyond 234 bytes: 240 bytes is fine, 242 is not.
    const std::string wide_ok = long_name(234) + "\xC3\xA9\xC3\xA9\xC3\xA9";
    // 236 + 3 × 2 = 242 bytes in only 239 characters, so the limit counts bytes; it sits inside
    // data/ to show that the component is measured, not the whole path.
    const std::string wide_long = long_name(236) + "\xC3\xA9\xC3\xA9\xC3\xA9";
    // Each issue gives the path, the problem and the component at fault, so maps/aux/level.map
    // reports just aux. A case twin is reported against the first spelling met: maps/b names
    // Maps/a, Maps/c matches Maps/a exactly and passes, and the file readme clashes with the
    // folder README. Launcher entries count only at the top level, and the .bak name is not one. A
    // path with several faults yields one issue per problem, in the order shown.
    return {
        {"names Windows holds",
         {"Brimvale.exe", "data/world.pak", "data/a~/b", "~lock", "backup~", "file~1.json",
          "con_rules.txt", "console", "COM10", "LPT0.txt", "nul-data", ".hidden", "a b/c d.txt",
          "lang/\xC3\xA9t\xC3\xA9.txt", two_hundred_forty, wide_ok, "x..y"},
         {}},
        {"device names with and without an extension, in any case",
         {"aux.txt", "CON", "dir/Prn.log", "nul.tar.gz", "com1", "LPT9.dat", "Con .txt",
          com_superscript, "conin$", "maps/aux/level.map"},
         {{"aux.txt", P::reserved_device, "aux.txt"},
          {"CON", P::reserved_device, "CON"},
          {"dir/Prn.log", P::reserved_device, "Prn.log"},
          {"nul.tar.gz", P::reserved_device, "nul.tar.gz"},
          {"com1", P::reserved_device, "com1"},
          {"LPT9.dat", P::reserved_device, "LPT9.dat"},
          {"Con .txt", P::reserved_device, "Con .txt"},
          {com_superscript, P::reserved_device, com_superscript},
          {"conin$", P::reserved_device, "conin$"},
          {"maps/aux/level.map", P::reserved_device, "aux"}}},
        {"trailing dots and spaces",
         {"a.txt.", "b.txt ", "dir./x", "dir /y"},
         {{"a.txt.", P::trailing_dot_or_space, "a.txt."},
          {"b.txt ", P::trailing_dot_or_space, "b.txt "},
          {"dir./x", P::trailing_dot_or_space, "dir."},
          {"dir /y", P::trailing_dot_or_space, "dir "}}},
        {"characters Windows forbids",
         {"a<b", "a>b", "say\"hi\"", "pipe|d", "what?", "star*", "back\\slash"},
         {{"a<b", P::forbidden_character, "a<b"},
          {"a>b", P::forbidden_character, "a>b"},
          {"say\"hi\"", P::forbidden_character, "say\"hi\""},
          {"pipe|d", P::forbidden_character, "pipe|d"},
          {"what?", P::forbidden_character, "what?"},
          {"star*", P::forbidden_character, "star*"},
          {"back\\slash", P::forbidden_character, "back\\slash"}}},
        {"control characters",
         {"tab\there", "bell\x07", "data/new\nline/x"},
         {{"tab\there", P::control_character, "tab\there"},
          {"bell\x07", P::control_character, "bell\x07"},
          {"data/new\nline/x", P::control_character, "new\nline"}}},
        {"alternate data streams",
         {"a.txt:evil", "game.exe::$DATA", "C:x"},
         {{"a.txt:evil", P::alternate_stream, "a.txt:evil"},
          {"game.exe::$DATA", P::alternate_stream, "game.exe::$DATA"},
          {"C:x", P::alternate_stream, "C:x"}}},
        {"short-name forms",
         {"LONG~1", "NAME~12.EXT", "LONG~TX4/x", "PROGRA~1/game.exe"},
         {{"LONG~1", P::short_name, "LONG~1"},
          {"NAME~12.EXT", P::short_name, "NAME~12.EXT"},
          {"LONG~TX4/x", P::short_name, "LONG~TX4"},
          {"PROGRA~1/game.exe", P::short_name, "PROGRA~1"}}},
        {"components over 240 bytes",
         {two_hundred_forty_one, "data/" + wide_long + "/x"},
         {{two_hundred_forty_one, P::too_long, two_hundred_forty_one},
          {"data/" + wide_long + "/x", P::too_long, wide_long}}},
        {"files that differ only by case",
         {"Data.pak", "data.pak", upper_a_umlaut, lower_a_umlaut, upper_omega, lower_omega},
         {{"data.pak", P::case_twin, "Data.pak"},
          {lower_a_umlaut, P::case_twin, upper_a_umlaut},
          {lower_omega, P::case_twin, upper_omega}}},
        {"folders that differ only by case, and a file named like a folder",
         {"Maps/a", "maps/b", "Maps/c", "README/x", "readme"},
         {{"maps/b", P::case_twin, "Maps/a"}, {"readme", P::case_twin, "README/x"}}},
        {"the launcher's own files beside the game, in any spelling",
         {".BRIMVALE-INSTALL.JSON", ".brimvale-install.lock", ".Brimvale-Install.Json.TMP",
          "data/.brimvale-install.json", ".brimvale-install.json.bak"},
         {{".BRIMVALE-INSTALL.JSON", P::launcher_entry, ".BRIMVALE-INSTALL.JSON"},
          {".brimvale-install.lock", P::launcher_entry, ".brimvale-install.lock"},
          {".Brimvale-Install.Json.TMP", P::launcher_entry, ".Brimvale-Install.Json.TMP"}}},
        {"several problems of one path, each named",
         {"AUX./LONG~1.TX?"},
         {{"AUX./LONG~1.TX?", P::reserved_device, "AUX."},
          {"AUX./LONG~1.TX?", P::trailing_dot_or_space, "AUX."},
          {"AUX./LONG~1.TX?", P::forbidden_character, "LONG~1.TX?"},
          {"AUX./LONG~1.TX?", P::short_name, "LONG~1.TX?"}}},
    };
}

} // namespace brimvale::test
