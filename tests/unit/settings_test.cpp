/*
 * Tests the launcher settings record and the paths derived from the data directory. The read
 * helper goes through settings_from_json, which throws json_read::Error on a bad value, while
 * load_settings swallows any such problem and returns defaults. write_settings_file writes a
 * temporary file in the config directory and then renames it onto launcher.json, so the directory
 * must exist first. Further tests cover the extra-argument filter, control-character and
 * folder-name checks, the origin rules and the working-directory layout.
 */
#include <gtest/gtest.h>

#include "core/model/error.hpp"
#include "core/model/json_read.hpp"
#include "core/model/paths.hpp"
#include "core/model/settings.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Exact bytes written for a default Settings: two-space indent, keys in this fixed order, no
// trailing newline.
constexpr std::string_view default_file = R"({
  "server_url": null,
  "channel": "stable",
  "install_dir": null,
  "profile": "default",
  "extra_args": [],
  "close_on_launch": true,
  "auto_update": true,
  "deep_verify": false,
  "download_limit_kbps": 0
})";

// Parse and conversion errors both surface as json_read::Error, which the refusal tests expect.
Settings read(std::string_view text) {
    return settings_from_json(json_read::parse(text));
}

TEST(Settings, ReadingRules) {
    // In the object form a missing key keeps its default, and an unknown key is ignored whatever
    // its value.
    EXPECT_EQ(read("{}"), Settings{});
    EXPECT_EQ(read(R"({"unknown": [1, {"x": null}], "profile": "alpha"})").profile, "alpha");

    const Settings only_channel = read(R"({"channel": "ptr"})");
    Settings expected;
    expected.channel = "ptr";
    EXPECT_EQ(only_channel, expected);

    const Settings nulls = read(R"({"server_url": null, "install_dir": null, "channel": ""})");
    EXPECT_FALSE(nulls.server_url);
    EXPECT_FALSE(nulls.install_dir);
    EXPECT_EQ(nulls.channel, "");

    // The array form is positional in the key order of default_file; trailing entries may be left
    // out and keep their defaults.
    const Settings array_form = read(R"(["http://x", "ptr", null, "p"])");
    EXPECT_EQ(array_form.server_url, "http://x");
    EXPECT_EQ(array_form.channel, "ptr");
    EXPECT_EQ(array_form.profile, "p");
    EXPECT_TRUE(array_form.close_on_launch);
    EXPECT_EQ(array_form.download_limit_kbps, 0u);

    // A file of earlier versions has no limit, in either form; one written now has it last.
    const struct {
        std::string_view text;
        std::uint64_t limit;
    } limits[] = {
        {R"({"deep_verify": true})", 0},
        {R"({"download_limit_kbps": 2000})", 2000},
        {R"({"download_limit_kbps": 18446744073709551615})", 18446744073709551615u},
        {R"([null, "stable", null, "default", [], true, true, true])", 0},
        {R"([null, "stable", null, "default", [], true, true, true, 750])", 750},
    };
    for (const auto& c : limits) {
        EXPECT_EQ(read(c.text).download_limit_kbps, c.limit) << c.text;
    }
}

// Refused: null where a string is required, wrong types, an array of more than nine entries, a
// limit that is not a plain non-negative integer within 64 bits, and a bare top-level value.
TEST(Settings, ReadingRefusals) {
    const std::string_view cases[] = {
        R"({"channel": null})",
        R"({"profile": 3})",
        R"({"close_on_launch": "yes"})",
        R"({"extra_args": ["--a", 1]})",
        R"({"extra_args": "--a"})",
        R"({"server_url": 5})",
        R"([null, "a", null, "p", [], true, true, false, 0, "extra"])",
        R"({"download_limit_kbps": 1.0})",
        R"({"download_limit_kbps": 1e3})",
        R"({"download_limit_kbps": -1})",
        R"({"download_limit_kbps": 18446744073709551616})",
        R"({"download_limit_kbps": "2000"})",
        R"({"download_limit_kbps": null})",
        R"([null, "a", null, "p", [], true, true, false, -5])",
        R"("stable")",
    };
    for (const auto text : cases) {
        EXPECT_THROW(read(text), json_read::Error) << text;
    }
    // A repeated key is an error, not "last one wins".
    EXPECT_THROW(read(R"({"profile": "a", "profile": "b"})"), json_read::Error);
}

TEST(Settings, DefaultsAreWrittenByteForByte) {
    TempDir dir;
    std::filesystem::create_directories(config_dir(dir.path()));
    // After a successful write the temporary is gone, so only launcher.json remains.
    write_settings_file(dir.path(), Settings{});
    EXPECT_EQ(read_file(settings_file(dir.path())), default_file);
    EXPECT_FALSE(std::filesystem::exists(settings_temp_file(dir.path())));
}

TEST(Settings, WrittenFileRoundTripsEscapesAndArrays) {
    TempDir dir;
    std::filesystem::create_directories(config_dir(dir.path()));
    Settings s;
    s.server_url = "https://mirror.example/";
    // A backslash and a quote force escaping in the written JSON.
    s.install_dir = std::filesystem::path(R"(C:\Games\Brim "vale")");
    s.extra_args = {"--windowed", "--lang=en"};
    s.deep_verify = true;
    s.download_limit_kbps = max_download_limit_kbps;
    write_settings_file(dir.path(), s);
    const std::string text = read_file(settings_file(dir.path()));
    EXPECT_NE(text.find(R"("install_dir": "C:\\Games\\Brim \"vale\"",)"), std::string::npos)
        << text;
    // Each array element sits on its own line at four-space indent.
    EXPECT_NE(text.find("\"extra_args\": [\n    \"--windowed\",\n    \"--lang=en\"\n  ],"),
              std::string::npos)
        << text;
    // The written file loads back equal to what was saved.
    EXPECT_EQ(load_settings(dir.path()), s);
}

TEST(Settings, InstallDirThatIsNotUnicodeIsASerializationError) {
    TempDir dir;
    std::filesystem::create_directories(config_dir(dir.path()));
    Settings s;
#ifdef _WIN32
    s.install_dir = std::filesystem::path(L"C:\\games\\\xD800"); // a lone surrogate
#else
    // A 0xFF byte is not valid UTF-8, so the path cannot be stored as a JSON string.
    s.install_dir = std::filesystem::path("/games/\xFF");
#endif
    try {
        write_settings_file(dir.path(), s);
        FAIL() << "expected a serialization error";
    } catch (const LauncherError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Serialization);
    }
    // The failure happens before anything reaches launcher.json.
    EXPECT_FALSE(std::filesystem::exists(settings_file(dir.path())));
}

TEST(Settings, WriteFailuresNameTheFile) {
    TempDir dir;
    // No config directory: the temporary cannot be created.
    try {
        write_settings_file(dir.path(), Settings{});
        FAIL();
    } catch (const LauncherError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_EQ(
            e.display().rfind("io error at " + settings_temp_file(dir.path()).string() + ": ", 0),
            0u)
            << e.display();
    }
    // The target is a non-empty directory: the rename fails, the temporary stays.
    std::filesystem::create_directories(settings_file(dir.path()) / "occupied");
    try {
        write_settings_file(dir.path(), Settings{});
        FAIL();
    } catch (const LauncherError& e) {
        EXPECT_EQ(e.display().rfind("io error at " + settings_file(dir.path()).string() + ": ", 0),
                  0u)
            << e.display();
    }
    EXPECT_TRUE(std::filesystem::exists(settings_temp_file(dir.path())));
}

TEST(Settings, LoadFallsBackToDefaultsAndLeavesTheFileAlone) {
    // Every case is refused in some way: bad JSON, a UTF-8 byte-order mark, trailing text,
    // duplicate keys, an unsafe folder name or a limit out of range. Each one yields the defaults
    // and leaves the file byte for byte as it was.
    const std::string_view cases[] = {
        "{not json",
        R"({"channel": null, "profile": "kept?"})",
        "\xEF\xBB\xBF{}",
        R"({"profile": "a"} {})",
        R"({"channel": "a", "channel": "b"})",
        // Names that would leave the launcher's directories.
        R"({"channel": ".."})",
        R"({"channel": "a/b"})",
        R"({"profile": "..\\x"})",
        R"({"profile": ""})",
        R"({"channel": "c:"})",
        // A limit no save would have written.
        R"({"download_limit_kbps": 10000001})",
    };
    for (const auto text : cases) {
        TempDir dir;
        write_file(settings_file(dir.path()), text);
        EXPECT_EQ(load_settings(dir.path()), Settings{}) << text;
        EXPECT_EQ(read_file(settings_file(dir.path())), text);
    }
    TempDir missing;
    // A data directory with no settings file also yields defaults.
    EXPECT_EQ(load_settings(missing.path()), Settings{});
}

TEST(Settings, LoadReadsOnlyAFileOfSaneSize) {
    TempDir dir;
    const std::string record = R"({"profile": "kept"})";
    // Exactly 1 MiB (1,048,576 bytes) still loads; padding one byte past it makes the load fall
    // back to defaults.
    const std::size_t limit = std::size_t{1} << 20;
    write_file(settings_file(dir.path()), record + std::string(limit - record.size(), ' '));
    EXPECT_EQ(load_settings(dir.path()).profile, "kept");
    write_file(settings_file(dir.path()), record + std::string(limit - record.size() + 1, ' '));
    EXPECT_EQ(load_settings(dir.path()), Settings{});
}

// One unknown key does not discard the valid keys around it.
TEST(Settings, LoadKeepsOtherKeysBesideAnUnknownOne) {
    TempDir dir;
    write_file(settings_file(dir.path()),
               R"({"added_by_hand": 1, "profile": "alpha", "deep_verify": true})");
    const Settings s = load_settings(dir.path());
    EXPECT_EQ(s.profile, "alpha");
    EXPECT_TRUE(s.deep_verify);
}

TEST(Settings, ExtraArgumentRule) {
    // An allowed argument is "--" plus a name, optionally "=value". Upper-case letters,
    // underscores and non-ASCII characters in the name are refused. The value must be non-empty,
    // with no "=" or space, and may hold characters such as ".", "/", ":" and "@". Length caps
    // differ: a name of 160 characters passes and 161 fails, while a value of 120 passes and 121
    // fails.
    const std::pair<std::string, bool> cases[] = {
        {"--windowed", true},
        {"--lang=en", true},
        {"--fps=144", true},
        {"--a", true},
        {"--x=A-z.0/9:@_", true},
        {"-w", false},
        {"--", false},
        {"--=v", false},
        {"--Lang=en", false},
        {"--lang=", false},
        {"--lang=a=b", false},
        {"--lang=e n", false},
        {"--na_me", false},
        {"windowed", false},
        {"--x=" + std::string(120, 'v'), true},
        {"--x=" + std::string(121, 'v'), false},
        {"--" + std::string(160, 'n'), true},
        {"--" + std::string(161, 'n'), false},
        {"--caf\xC3\xA9", false},
    };
    for (const auto& [arg, allowed] : cases) {
        EXPECT_EQ(is_allowed_extra_arg(arg), allowed) << arg;
    }
    // filtering keeps the allowed arguments in their original order and drops the rest.
    EXPECT_EQ(filter_extra_args({"--windowed", "-x", "--lang=en", "--Bad"}),
              (std::vector<std::string>{"--windowed", "--lang=en"}));
}

TEST(Settings, ControlCharacters) {
    // Counted as control characters: C0 (including tab and NUL), DEL, and C1 from U+0080 to
    // U+009F. U+00A0 and other letters are not.
    const std::pair<std::string_view, bool> cases[] = {
        {"my profile", false},
        {"\xC3\xA9t\xC3\xA9", false}, // été
        {"a\xC2\xA0!", false},        // no-break space, the first character after C1
        {"\x1F", true},
        {"tab\there", true},
        {"\x7F", true},
        {"\xC2\x80", true}, // the first C1 control
        {"\xC2\x9F", true}, // the last
        {std::string_view("a\0b", 3), true},
    };
    for (const auto& [text, control] : cases) {
        EXPECT_EQ(has_control_character(text), control) << text;
    }
}

TEST(Settings, EffectiveOriginAndDevelopmentRule) {
    Settings s;
    // With no saved server_url the built-in origin is used; an empty saved string is returned
    // as-is, not replaced.
    EXPECT_EQ(effective_origin(s, "https://dist.example"), "https://dist.example");
    s.server_url = "";
    EXPECT_EQ(effective_origin(s, "https://dist.example"), "");

    // In these cases a saved plain-http loopback origin with a port and no trailing slash is
    // dropped when it differs from the built-in one. A trailing slash, https, a match with the
    // built-in origin or another host keeps it.
    const struct {
        std::string_view saved;
        std::string_view built_in;
        bool kept;
    } cases[] = {
        {"http://127.0.0.1:8090", "https://dist.example", false},
        {"http://localhost:8090", "https://dist.example", false},
        {"http://localhost:8090/", "https://dist.example", true},
        {"https://localhost:8090", "https://dist.example", true},
        {"http://127.0.0.1:8090", "http://127.0.0.1:8090", true},
        {"https://mirror.example", "https://dist.example", true},
    };
    for (const auto& c : cases) {
        Settings loaded;
        loaded.server_url = std::string(c.saved);
        apply_development_origin_rule(loaded, c.built_in);
        EXPECT_EQ(loaded.server_url.has_value(), c.kept) << c.saved << " with " << c.built_in;
    }
}

TEST(Settings, FolderNames) {
    // Refused: empty, "." and "..", either separator, a colon and NUL. Names that only begin with
    // dots, names with spaces and non-ASCII names pass.
    const std::string_view bad_names[] = {
        "", ".", "..", "a/b", "a\\b", "c:", std::string_view("a\0b", 3)};
    for (const std::string_view bad : bad_names) {
        EXPECT_FALSE(is_valid_folder_name(bad)) << bad;
    }
    const std::string_view good_names[] = {"stable", "ptr", "my profile", "..a", "...", "Ünï"};
    for (const std::string_view good : good_names) {
        EXPECT_TRUE(is_valid_folder_name(good)) << good;
    }
}

TEST(Paths, Derivations) {
    const std::filesystem::path data = "/home/p/.local/share/Brimvale";
    Settings s;
    // The install directory is data/client/<channel> unless install_dir is set, which then wins
    // outright.
    EXPECT_EQ(install_dir_for(data, s), data / "client" / "stable");
    s.channel = "ptr";
    EXPECT_EQ(install_dir_for(data, s), data / "client" / "ptr");
    s.install_dir = "/games/brimvale";
    EXPECT_EQ(install_dir_for(data, s), "/games/brimvale");
    EXPECT_EQ(game_config_dir(data, "default"), data / "config" / "client" / "default");
    EXPECT_EQ(game_config_dir(data, "my profile"), data / "config" / "client" / "my profile");
    EXPECT_EQ(settings_file(data), data / "config" / "launcher.json");
    EXPECT_EQ(settings_temp_file(data), data / "config" / "launcher.json.tmp");
    EXPECT_EQ(downloads_dir(data), data / "cache" / "downloads");
}

TEST(Paths, EnsureWorkingDirsCreatesAllAndNamesTheFirstFailure) {
    TempDir dir;
    const auto data = dir / "Brimvale";
    ensure_working_dirs(data);
    // The four directories a working data directory needs; creation runs in this order.
    for (const auto& sub : {"config", "cache/downloads", "logs", "launcher"}) {
        EXPECT_TRUE(std::filesystem::is_directory(data / sub)) << sub;
    }
    std::filesystem::remove_all(data / "logs");
    std::filesystem::remove_all(data / "launcher");
    // A plain file where logs belongs makes its creation fail.
    write_file(data / "logs", "a file where a directory belongs");
    try {
        ensure_working_dirs(data);
        FAIL();
    } catch (const LauncherError& e) {
        EXPECT_EQ(e.display().rfind("io error at " + (data / "logs").string() + ": ", 0), 0u)
            << e.display();
    }
    // launcher comes after logs, so once logs fails nothing further is created.
    EXPECT_FALSE(std::filesystem::exists(data / "launcher")); // not attempted after the failure
}

#ifndef _WIN32 // Windows finds the local application data folder (tests/windows)
TEST(Paths, DataDirFollowsXdg) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::string restore = saved ? saved : "";
    setenv("XDG_DATA_HOME", "/srv/xdg", 1);
    // An absolute XDG_DATA_HOME is used; a relative one is ignored in favour of HOME/.local/share.
    EXPECT_EQ(default_data_dir(), std::filesystem::path("/srv/xdg/Brimvale"));
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(default_data_dir(),
              std::filesystem::path(std::getenv("HOME")) / ".local/share/Brimvale");
    // The variable is put back, or removed, so later tests see the environment unchanged.
    if (saved) {
        setenv("XDG_DATA_HOME", restore.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
}
#endif

} // namespace
} // namespace brimvale
