/*
 * Tests the page files built into the program. Every file the build staged must be in the table
 * under its path with a leading slash, decompress to the staged bytes, and report the right
 * content type. Lookups match paths exactly, unknown extensions get no type, and data that does
 * not decompress to exactly the recorded size throws.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/page_assets.hpp"
#include "support/temp_dir.hpp"

namespace brimvale::shell {
namespace {

std::vector<std::string> staged_files() {
    std::vector<std::string> files;
    // The build passes the list as a single string of names separated by '|'. Each piece is a path
    // relative to the stage directory.
    std::istringstream list(BRIMVALE_PAGE_FILES);
    for (std::string file; std::getline(list, file, '|');) {
        files.push_back(file);
    }
    return files;
}

std::filesystem::path stage_dir() {
    return BRIMVALE_PAGE_STAGE_DIR;
}

TEST(PageAssets, HoldEveryStagedFileWithItsExactBytes) {
    const auto files = staged_files();
    ASSERT_FALSE(files.empty());
    // The table holds exactly the staged files, no more and no fewer.
    EXPECT_EQ(page_assets().size(), files.size());
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        const PageAsset* asset = find_page_asset("/" + file);
        ASSERT_NE(asset, nullptr);
        const std::string source = test::read_file(stage_dir() / file);
        EXPECT_EQ(asset->size, source.size());
        EXPECT_EQ(decompress(*asset), source);
        // Stored compressed, not merely copied.
        if (source.size() > 256) {
            // Files of 256 bytes or fewer are exempt, because compressing them need not make them
            // smaller.
            EXPECT_LT(asset->compressed.size(), source.size());
        }
    }
}

TEST(PageAssets, ServeThePagePathsWithTheirContentTypes) {
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"/index.html", "text/html"},
        {"/lib/app.js", "text/javascript"},
        {"/styles/launcher.css", "text/css"},
        {"/vendor/ui-tokens/tokens.css", "text/css"},
        {"/vendor/ui-tokens/components.css", "text/css"},
        {"/vendor/ui-tokens/fonts/Cairo-Variable.ttf", "font/ttf"},
        {"/vendor/ui-tokens/fonts/Merriweather-Variable.ttf", "font/ttf"},
        {"/vendor/ui-tokens/fonts/OFL-Cairo.txt", "text/plain"},
        {"/vendor/ui-tokens/fonts/OFL-Merriweather.txt", "text/plain"},
    };
    // The document and its script are always there; the rest once the page's styles and fonts
    // are staged.
    ASSERT_TRUE(std::filesystem::exists(stage_dir() / "index.html"));
    ASSERT_TRUE(std::filesystem::exists(stage_dir() / "lib/app.js"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(content_type_for(c.path), c.type);
        // c.path + 1 skips the leading slash, since joining an absolute path with / would replace
        // stage_dir rather than extend it. The bytes are checked only for files staged in this
        // build, while the type is checked for all of them.
        if (std::filesystem::exists(stage_dir() / (c.path + 1))) {
            const PageAsset* asset = find_page_asset(c.path);
            ASSERT_NE(asset, nullptr);
            EXPECT_EQ(decompress(*asset), test::read_file(stage_dir() / (c.path + 1)));
        }
    }
}

TEST(PageAssets, AnswerNothingForPathsOutsideTheTable) {
    // Paths are not normalised: a trailing slash, dot segments, different letter case, a query, or
    // a missing leading slash all fail to match.
    for (const char* path : {"", "/", "index.html", "/missing.html", "/lib/", "/lib/app.js/",
                             "/../index.html", "/./index.html", "/INDEX.HTML", "/index.html?x"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(find_page_asset(path), nullptr);
    }
}

TEST(PageAssets, ServeNoUnknownFileType) {
    for (const char* path : {"/image.png", "/README", "/lib.d/file", "/font.woff2", "/x.", "/."}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(content_type_for(path), std::nullopt);
    }
    // Both .js and .mjs are served as JavaScript.
    EXPECT_EQ(content_type_for("/module.mjs"), "text/javascript");
}

TEST(PageAssets, RefuseDamagedData) {
    const unsigned char garbage[] = {0xff, 0xfe, 0x01, 0x02, 0x03};
    // Bytes that are not valid compressed data must throw std::runtime_error.
    EXPECT_THROW(decompress(PageAsset{"/x.txt", garbage, 10}), std::runtime_error);

    // Valid data of another length is damaged too.
    const PageAsset& real = *find_page_asset("/index.html");
    // The output length is checked against the recorded size in both directions: one byte more or
    // one byte less than the real length throws, even for valid data.
    EXPECT_THROW(decompress(PageAsset{real.path, real.compressed, real.size + 1}),
                 std::runtime_error);
    EXPECT_THROW(decompress(PageAsset{real.path, real.compressed, real.size - 1}),
                 std::runtime_error);
}

TEST(ContentSecurityPolicy, IsTheLaunchersPolicy) {
    // The policy is compared word for word, so any change to it must change this test as well.
    EXPECT_EQ(content_security_policy,
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
              "font-src 'self'; script-src 'self'; connect-src 'self'");
}

} // namespace
} // namespace brimvale::shell
