#include <gtest/gtest.h>

#include "shell/navigation.hpp"

namespace brimvale::shell {
namespace {

TEST(Navigation, KeepsTheWindowOnThePage) {
    EXPECT_TRUE(is_page_uri(page_start_uri));
    EXPECT_TRUE(is_page_uri("brimvale://app/lib/app.js"));
    // These are near misses: a URI with no path, another host, a user-info part or a longer host
    // that merely begins with app, other schemes, and the empty string.
    for (const char* uri : {"brimvale://app", "brimvale://other/index.html",
                            "brimvale://app@evil/index.html", "brimvale://app.evil/",
                            "https://app/index.html", "about:blank", "file:///etc/passwd", ""}) {
        SCOPED_TRACE(uri);
        EXPECT_FALSE(is_page_uri(uri));
    }
}

TEST(Navigation, HandsOnlyWebMailAndPhoneLinksToTheDesktop) {
    struct Case {
        const char* uri;
        bool opens;
    };
    // The scheme is compared without regard to case. A bare scheme, a web link with an empty host,
    // a relative path, and every other scheme are refused.
    const Case cases[] = {
        {"https://brimvale.example/news", true},
        {"http://brimvale.example", true},
        {"HTTPS://brimvale.example", true},
        {"mailto:support@brimvale.example", true},
        {"tel:+441234567", true},
        {"https:", false},
        {"https:///path", false},
        {"mailto:", false},
        {"file:///home/player/.bashrc", false},
        {"javascript:alert(1)", false},
        {"data:text/html,hello", false},
        {"ftp://brimvale.example/file", false},
        {"brimvale://app/index.html", false},
        {"smb://server/share", false},
        {"/relative/path", false},
        {":nothing", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(opens_in_default_handler(c.uri), c.opens);
    }
}

} // namespace
} // namespace brimvale::shell
