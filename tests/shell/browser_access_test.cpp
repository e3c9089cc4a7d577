/*
 * Tests the browser-mode helpers. make_access_token draws random tokens. command_of names the
 * command in a request path. judge_request picks a status from a request, the expected port and
 * the token. with_browser_api inserts the page API script tag into a served document.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shell/browser/access.hpp"
#include "shell/browser/page_api.hpp"

namespace brimvale::shell {
namespace {

TEST(BrowserAccess, TokensAreFreshUnpaddedBase64UrlOf32Bytes) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        const std::string token = make_access_token();
        EXPECT_EQ(token.size(), 43u); // 32 bytes, 6 bits a character, no padding
        // Only the base64url alphabet may appear; no '+', '/' or '=' is allowed.
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789-_"),
                  std::string::npos)
            << token;
        seen.insert(token);
    }
    // Eight draws must give eight distinct tokens.
    EXPECT_EQ(seen.size(), 8u);
}

TEST(BrowserAccess, NamesTheCommandOfACommandPathOnly) {
    EXPECT_EQ(command_of("/api/command/get_state"), "get_state");
    // Only a single non-empty segment directly under /api/command/ names a command; an empty name,
    // extra segments, a near-miss prefix and other paths all give an empty string.
    for (const char* path : {"/api/command/", "/api/command/a/b", "/api/commands/get_state",
                             "/api/events", "/get_state"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(command_of(path), "");
    }
}

TEST(BrowserAccess, AnUnknownApiPathIsNotFoundOnlyForTheTokenHolder) {
    const std::string token = make_access_token();
    // With the token an unknown API path gets 404, while the same request without it gets 403, so
    // callers without the token learn nothing about which paths exist.
    EXPECT_EQ(
        judge_request({"GET", "/api/other", "127.0.0.1:80", false, {}, true, token}, 80, token)
            .status,
        404);
    EXPECT_EQ(judge_request({"GET", "/api/other", "127.0.0.1:80", false, {}, false, {}}, 80, token)
                  .status,
              403);
}

TEST(BrowserPageApi, LoadsBeforeThePageScripts) {
    const std::string document =
        "<!doctype html>\n<html><head><script type=\"module\" src=\"lib/app.js\"></script>";
    const std::string served = with_browser_api(document);
    // The API script tag must come before the page's own module script and sit directly after the
    // head tag.
    const auto api = served.find("<script src=\"/brimvale-shell.js\"></script>");
    ASSERT_NE(api, std::string::npos);
    EXPECT_LT(api, served.find("lib/app.js"));
    EXPECT_EQ(served.substr(0, served.find("<script")), "<!doctype html>\n<html><head>");
    // A document without a head still gets the page API first.
    EXPECT_EQ(with_browser_api("<p>x</p>").find("<script src="), 0u);
}

} // namespace
} // namespace brimvale::shell
