// The one result convention of the platform layer (core/platform/result.hpp): the portable
// reason of every code, and the system's own words for messages.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/platform/files.hpp"
#include "support/platform_reason.hpp"
#include "support/temp_dir.hpp"

namespace brimvale::platform {
namespace {

// Each row pairs a system code with the portable Reason it must map to.
struct Row {
    std::error_code code;
    Reason reason;
};

// Wraps a std::errc in the generic category, the category the C library's codes use.
std::error_code generic(std::errc code) {
    return std::make_error_code(code);
}

// Several codes may share a reason: both not-supported codes map to unsupported. io_error and an
// empty error_code (value 0) both fall back to other.
TEST(PlatformResult, EveryCodeHasItsPortableReason) {
    std::vector<Row> rows = {
        {generic(std::errc::no_such_file_or_directory), Reason::not_found},
        {generic(std::errc::file_exists), Reason::exists},
        {generic(std::errc::too_many_symbolic_link_levels), Reason::is_link},
        {generic(std::errc::not_a_directory), Reason::not_directory},
        {generic(std::errc::is_a_directory), Reason::is_directory},
        {generic(std::errc::permission_denied), Reason::access_denied},
        {generic(std::errc::device_or_resource_busy), Reason::in_use},
        {generic(std::errc::no_space_on_device), Reason::no_space},
        {generic(std::errc::cross_device_link), Reason::cross_device},
        {generic(std::errc::too_many_links), Reason::too_many_links},
        {generic(std::errc::operation_not_supported), Reason::unsupported},
        {generic(std::errc::function_not_supported), Reason::unsupported},
        {generic(std::errc::invalid_argument), Reason::invalid},
        {generic(std::errc::file_too_large), Reason::too_large},
        {generic(std::errc::io_error), Reason::other},
        {{}, Reason::other},
    };
#ifdef _WIN32
    // The system's own codes, which are other numbers than the C library's: 1 is no EPERM and
    // 18 no EXDEV here.
    const auto system = [](int value) { return std::error_code(value, std::system_category()); };
    // These numbers are Windows codes in the system category. Here 17 means cross-device while 18
    // maps to other, which is the reverse of what the same numbers would suggest as C library
    // codes.
    rows.insert(rows.end(), {
                                {system(2), Reason::not_found},         // ERROR_FILE_NOT_FOUND
                                {system(3), Reason::not_found},         // ERROR_PATH_NOT_FOUND
                                {system(5), Reason::access_denied},     // ERROR_ACCESS_DENIED
                                {system(32), Reason::in_use},           // ERROR_SHARING_VIOLATION
                                {system(33), Reason::in_use},           // ERROR_LOCK_VIOLATION
                                {system(80), Reason::exists},           // ERROR_FILE_EXISTS
                                {system(183), Reason::exists},          // ERROR_ALREADY_EXISTS
                                {system(112), Reason::no_space},        // ERROR_DISK_FULL
                                {system(17), Reason::cross_device},     // ERROR_NOT_SAME_DEVICE
                                {system(1142), Reason::too_many_links}, // ERROR_TOO_MANY_LINKS
                                {system(1), Reason::unsupported},       // ERROR_INVALID_FUNCTION
                                {system(50), Reason::unsupported},      // ERROR_NOT_SUPPORTED
                                {system(267), Reason::not_directory},   // ERROR_DIRECTORY
                                {system(18), Reason::other},            // ERROR_NO_MORE_FILES
                                {system(31), Reason::other},            // ERROR_GEN_FAILURE
                            });
#else
    // Here the system's codes are the C library's, whichever category carries them.
    rows.insert(rows.end(),
                {
                    {std::error_code(EXDEV, std::system_category()), Reason::cross_device},
                    {std::error_code(EDQUOT, std::generic_category()), Reason::no_space},
                    {std::error_code(EPERM, std::generic_category()), Reason::access_denied},
                    {std::error_code(ENOTSUP, std::generic_category()), Reason::unsupported},
                });
#endif
    // The trace names the category as well as the number, because one number can appear under two
    // categories. Each row is checked twice: once through reason_of directly, and once through
    // error_of, which must keep the operation, path and code exactly as given.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code.category().name() + std::string(" ") +
                     std::to_string(row.code.value()));
        EXPECT_EQ(reason_of(row.code), row.reason);
        const Error error = error_of("open", "some/path", row.code);
        EXPECT_EQ(error.reason, row.reason);
        EXPECT_EQ(error.operation, "open");
        EXPECT_EQ(error.path, "some/path");
        EXPECT_EQ(error.code, row.code);
    }
}

// A failure keeps the system's own text, as the launcher's messages show it: one line, followed
// by the code ("No such file or directory (os error 2)").
TEST(PlatformResult, MessagesAreTheSystemsOwnWords) {
    // Two writes fail here, one onto a folder and one into a missing folder. For each, the test
    // checks the reason, the raw code value, a single-line message equal to error_message(code),
    // and error_text, which adds " (os error N)".
    test::TempDir dir;
    std::filesystem::create_directories(dir / "a folder");
    const struct {
        std::filesystem::path target;
        Reason reason;
        int code;
    } cases[] = {
#ifdef _WIN32
        // A folder opened as a file to write, and a folder that is not there. (A read-only file
        // would give code 5 too, but Wine lets root write it.)
        {dir / "a folder", Reason::access_denied, 5},
        {dir / "no such folder" / "file.txt", Reason::not_found, 3},
#else
        {dir / "a folder", Reason::is_directory, EISDIR},
        {dir / "no such folder" / "file.txt", Reason::not_found, ENOENT},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.string());
        const auto written = write_file(c.target, "new", true);
        ASSERT_FALSE(written);
        const Error& error = written.error();
        EXPECT_EQ(error.reason, c.reason);
        EXPECT_EQ(error.code.value(), c.code);
#ifdef _WIN32
        EXPECT_EQ(error.code.category(), std::system_category());
#endif
        const std::string message = error.message();
        EXPECT_FALSE(message.empty());
        // System message text can end in a line break. The message must carry none, so it prints
        // as one line.
        EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
        EXPECT_EQ(message, error_message(error.code));
        // For example, ENOENT gives "No such file or directory" followed by " (os error 2)".
        EXPECT_EQ(error_text(error.code), message + " (os error " + std::to_string(c.code) + ")");
    }
    // The failed write must not have replaced or removed the folder it was aimed at.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a folder"));
#ifndef _WIN32
    EXPECT_EQ(error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
              "No such file or directory (os error 2)");
#endif

    // Words the system gave without a code come as they are.
    const Error described{Reason::other, "open folder", "dir", {}, "no handler for the folder"};
    // With an empty code, message() returns the stored words instead of a system text.
    EXPECT_EQ(described.message(), "no handler for the folder");
}

// reason_name spells each reason exactly as its enumerator, which keeps log text matching the
// code.
TEST(PlatformResult, ReasonsHaveTheirNames) {
    const struct {
        Reason reason;
        const char* name;
    } names[] = {
        {Reason::other, "other"},
        {Reason::not_found, "not_found"},
        {Reason::exists, "exists"},
        {Reason::is_link, "is_link"},
        {Reason::not_regular, "not_regular"},
        {Reason::not_directory, "not_directory"},
        {Reason::is_directory, "is_directory"},
        {Reason::access_denied, "access_denied"},
        {Reason::in_use, "in_use"},
        {Reason::no_space, "no_space"},
        {Reason::cross_device, "cross_device"},
        {Reason::too_many_links, "too_many_links"},
        {Reason::unsupported, "unsupported"},
        {Reason::invalid, "invalid"},
        {Reason::too_large, "too_large"},
    };
    for (const auto& n : names) {
        EXPECT_EQ(reason_name(n.reason), n.name);
    }
}

// A Result<int> is built from either a value or an Error, and value_or falls back only on failure.
// A default Result<void> is a success and becomes a failure when an Error is assigned to it.
TEST(PlatformResult, HoldsAValueOrAnError) {
    const Result<int> value = 7;
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 7);
    EXPECT_EQ(value.value_or(0), 7);
    const Result<int> failed = Error{Reason::not_found, "stat", "x", {}, {}};
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.value_or(3), 3);
    EXPECT_EQ(failed.error().reason, Reason::not_found);
    Result<void> nothing;
    EXPECT_TRUE(nothing);
    nothing = Error{Reason::in_use, "lock", "y", {}, {}};
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().path, "y");
}

} // namespace
} // namespace brimvale::platform
