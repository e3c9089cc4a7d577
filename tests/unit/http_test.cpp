/*
 * Tests how dist_url joins the server origin from Settings with the /api/dist/v1 prefix and a
 * path, and how encode_path_segment percent-encodes a channel name.
 */
#include <gtest/gtest.h>

#include "core/build_config.hpp"
#include "core/transfer/http.hpp"

namespace brimvale {
namespace {

TEST(DistUrl, TrimsEveryTrailingSlashOfTheOrigin) {
    // Every trailing slash of the origin is removed, so an empty or all-slash origin leaves only
    // the path.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"https://dist.example", "https://dist.example/api/dist/v1/manifest/launcher/stable"},
        {"https://dist.example///", "https://dist.example/api/dist/v1/manifest/launcher/stable"},
        {"http://127.0.0.1:8090/", "http://127.0.0.1:8090/api/dist/v1/manifest/launcher/stable"},
        {"", "/api/dist/v1/manifest/launcher/stable"},
        {"///", "/api/dist/v1/manifest/launcher/stable"},
    };
    for (const auto& [origin, url] : cases) {
        Settings settings;
        settings.server_url = origin;
        EXPECT_EQ(dist_url(settings, "/manifest/launcher/stable"), url);
    }

    // With server_url unset, build::default_origin is used, trimmed of trailing slashes the same
    // way.
    std::string fallback(build::default_origin);
    while (!fallback.empty() && fallback.back() == '/') {
        fallback.pop_back();
    }
    EXPECT_EQ(dist_url(Settings{}, "/manifest/client/ptr"),
              fallback + "/api/dist/v1/manifest/client/ptr");
}

TEST(DistUrl, ChannelSegmentIsPercentEncoded) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"stable", "stable"},
        {"ptr", "ptr"},
        {"Az09-._~", "Az09-._~"},
        {"a b", "a%20b"},
        {"../launcher/stable", "..%2Flauncher%2Fstable"},
        {"x?y#z%", "x%3Fy%23z%25"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"", ""},
    };
    // Letters, digits and - . _ ~ pass unchanged, except that "." and ".." alone are encoded in
    // full. Every other byte, including '/' and each byte of a UTF-8 character, becomes %XX in
    // upper case.
    for (const auto& [segment, encoded] : cases) {
        EXPECT_EQ(encode_path_segment(segment), encoded);
    }
}

} // namespace
} // namespace brimvale
