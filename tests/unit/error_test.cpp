/*
 * Tests LauncherError's constructors, the kind name and display text each one gives, its JSON
 * form, and the UTF-8 text helpers used for paths and tool output.
 */
#include <gtest/gtest.h>

#include "core/model/error.hpp"
#include "core/model/text.hpp"

namespace brimvale {
namespace {

// One constructed error together with the kind name and display text it must report.
struct ErrorCase {
    LauncherError error;
    std::string_view kind;
    std::string_view display;
};

TEST(LauncherError, DisplayTextsAndKindNames) {
    const ErrorCase cases[] = {
        {LauncherError::io("/data/x", "Permission denied (os error 13)"), "io",
         "io error at /data/x: Permission denied (os error 13)"},
        {LauncherError::message("check for updates first"), "error", "check for updates first"},
        {LauncherError::network("Could not resolve host"), "network",
         "network: Could not resolve host"},
        {LauncherError::bad_response("https://d.example/api/dist/v1/manifest/client/stable", 404),
         "network",
         "bad response from https://d.example/api/dist/v1/manifest/client/stable: HTTP 404"},
        {LauncherError::signature_invalid(), "signature",
         "manifest signature is not valid for this launcher's key \u2014 refusing to install"},
        {LauncherError::hash_mismatch("bin/game", "aa", "bb"), "hash",
         "bin/game hash mismatch: expected aa, got bb"},
        {LauncherError::serialization("missing field `version`"), "parse",
         "serialization: missing field `version`"},
        {LauncherError::patch_tool("hpatchz exited with exit code: 1: bad patch"), "patch",
         "patch tool failed: hpatchz exited with exit code: 1: bad patch"},
    };
    // bad_response shares the "network" kind name with network errors, and what() must return the
    // same text as display().
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind_name(), c.kind) << c.display;
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_STREQ(c.error.what(), std::string(c.display).c_str());
    }
}

TEST(LauncherError, SignatureTextIs79Bytes) {
    // 56 ASCII bytes, the three-byte UTF-8 em dash and 20 more bytes make 79.
    EXPECT_EQ(LauncherError::signature_invalid().display().size(), 79u);
}

TEST(LauncherError, JsonFormHasKindThenMessage) {
    // The dump keeps kind before message.
    EXPECT_EQ(LauncherError::bad_response("http://x/y", 503).to_json().dump(),
              R"({"kind":"network","message":"bad response from http://x/y: HTTP 503"})");
}

TEST(LauncherError, IoCarriesTheSystemMessageAndErrno) {
    const auto error = LauncherError::io(std::filesystem::path("/root/locked"),
                                         std::error_code(EACCES, std::generic_category()));
    // Built from an error_code, the text is the system message followed by the errno number as
    // "(os error N)"; here EACCES must be 13.
    EXPECT_EQ(error.display(), "io error at /root/locked: Permission denied (os error 13)");
    EXPECT_EQ(error.kind(), ErrorKind::Io);
}

TEST(Text, LossyUtf8ReplacesEachInvalidSequence) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"}, // truncated sequence: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate is not UTF-8
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    // Each invalid byte or broken sequence becomes the three-byte replacement character EF BF BD.
    // A truncated sequence gives one replacement, while an encoded surrogate gives three because
    // none of its bytes starts a valid sequence.
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(to_utf8_lossy(in), out);
    }
#ifdef _WIN32
    // A Windows name is UTF-16; what cannot be UTF-8 there is a lone surrogate, shown as the
    // three bytes that are not UTF-8 (the table's surrogate row).
    EXPECT_EQ(display_text(std::filesystem::path(L"C:\\bad\xD800name")),
              "C:\\bad\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDname");
    // A valid surrogate pair converts to its four-byte UTF-8 form.
    EXPECT_EQ(display_text(std::filesystem::path(L"C:\\caf\xE9 \xD83D\xDE00")),
              "C:\\caf\xC3\xA9 \xF0\x9F\x98\x80");
#else
    // On POSIX the path's raw bytes go through the same lossy conversion.
    EXPECT_EQ(display_text(std::filesystem::path("/tmp/bad\xFFname")), "/tmp/bad\xEF\xBF\xBDname");
#endif
}

TEST(Text, TrimsUnicodeSpaceAtBothEnds) {
    EXPECT_EQ(trim_unicode_space(" \t\nbad patch\r\n"), "bad patch");
    // Besides ASCII blanks, multi-byte Unicode spaces at either end are removed.
    EXPECT_EQ(trim_unicode_space("\xC2\xA0x\xE3\x80\x80"), "x");
    // A string of nothing but spaces becomes empty.
    EXPECT_EQ(trim_unicode_space("   "), "");
}

} // namespace
} // namespace brimvale
