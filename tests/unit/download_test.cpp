/*
 * Tests hash_file. It must give the SHA-256 hex digest of a file's contents, and for a missing
 * file it must throw an Io LauncherError carrying the path in display form and the operating
 * system's not-found message.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/model/error.hpp"
#include "core/model/text.hpp"
#include "core/transfer/download.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

// Builds size bytes of a sequence that repeats every 251 bytes. Since 251 does not divide 1 MiB,
// the full buffers of the large case each hold different bytes.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + 3) % 251);
    }
    return bytes;
}

TEST(HashFile, Digests) {
    struct Case {
        const char* name;
        std::string content;
        const char* digest;
    };
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Three full buffers and a few bytes more.
        {"over 1 MiB", pattern(3 * 1024 * 1024 + 5),
         "3e15fcba816eb2091bac2e2bd8a58ff56345daa9d4c8112777c9fbfae3257799"},
    };
    test::TempDir temp;
    for (const Case& c : cases) {
        test::write_file(temp / c.name, c.content);
        // Each file is written under its case name, so all three sit side by side in one temporary
        // directory.
        EXPECT_EQ(hash_file(temp / c.name), c.digest) << c.name;
    }
}

TEST(HashFile, MissingFileIsIoNamingIt) {
    test::TempDir temp;
    const auto missing = temp / "missing";
    try {
        hash_file(missing);
        FAIL() << "no error";
    } catch (const LauncherError& error) {
        ASSERT_EQ(error.kind(), ErrorKind::Io);
        EXPECT_EQ(std::get<LauncherError::Io>(error.detail()).path, display_text(missing));
#ifdef _WIN32
        const std::error_code not_found(2, std::system_category()); // ERROR_FILE_NOT_FOUND
#else
        const std::error_code not_found(ENOENT, std::generic_category());
#endif
        // The expected text follows the Io format, "io error at <path>: <system message>", built
        // from the same platform code that the failed open should give.
        EXPECT_EQ(error.display(),
                  "io error at " + display_text(missing) + ": " + os_error_text(not_found));
    }
}

} // namespace
} // namespace brimvale
