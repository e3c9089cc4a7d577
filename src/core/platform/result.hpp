#pragma once

/// The one way the platform layer reports an outcome: a Result, holding either the value an
/// operation gives or the Error it met. An Error carries a portable Reason, which callers decide
/// by, and the system's own code, which keeps the system's words for messages; no caller above
/// this layer needs to read errno or a Windows error code.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace brimvale::platform {

/// Why an operation failed, in terms that mean the same on every system.
enum class Reason {
    /// Nothing portable to say: the system's code alone tells.
    other,
    /// The entry, or a folder on its way, is absent.
    not_found,
    /// Something already has the name.
    exists,
    /// A symbolic link (on Windows any reparse point) stands where none is followed.
    is_link,
    /// A regular file is needed and the entry is a folder, a FIFO, a device or anything else.
    not_regular,
    /// A folder is needed and the entry is something else.
    not_directory,
    /// A file is needed and the entry is a folder.
    is_directory,
    /// The system refuses the caller the access the operation needs.
    access_denied,
    /// Another holder has the object: a lock held, a file open without sharing.
    in_use,
    /// The file system is full, or the user's quota used up.
    no_space,
    /// The two paths lie on different file systems.
    cross_device,
    /// The file has as many names as its file system allows.
    too_many_links,
    /// The system or the file system cannot do this at all (hard links on FAT, say).
    unsupported,
    /// The system refuses the argument: a path that could lead elsewhere, a name it cannot hold.
    invalid,
    /// The object is larger than the operation can take.
    too_large,
};

/// The reason's name as code spells it ("not_found"), for logs and test output.
std::string_view reason_name(Reason reason) noexcept;

/// What went wrong in one operation of the platform layer.
struct Error {
    Reason reason = Reason::other;
    /// What was being done: a short fixed text such as "open", "rename" or "exec".
    std::string_view operation;
    /// The path concerned; for an operation through a Dir, relative to that directory (empty
    /// for the directory itself).
    std::filesystem::path path;
    /// The system's code, for its text ("No such file or directory", "Access is denied.").
    std::error_code code;
    /// The system's own words where it gave no code (the desktop's reason a folder cannot be
    /// shown); empty otherwise.
    std::string detail;

    /// The system's description of the failure in UTF-8: `detail` when there is one, else the
    /// text of `code`.
    std::string message() const;
};

/// An Error from a code of the system, its reason judged from the code.
Error error_of(std::string_view operation, std::filesystem::path path, std::error_code code);

/// The portable reason of a code of this system (or a portable std::errc one).
Reason reason_of(const std::error_code& code) noexcept;

/// The system's description of an error code, in UTF-8 and without a trailing line break.
std::string error_message(const std::error_code& code);

/// The description followed by " (os error N)", as the launcher's messages show a system error.
std::string error_text(const std::error_code& code);

/// The value of an operation, or the Error it met.
template <class T> class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    /// The value; only when has_value().
    T& operator*() & noexcept { return *std::get_if<0>(&state_); }
    const T& operator*() const& noexcept { return *std::get_if<0>(&state_); }
    T&& operator*() && noexcept { return std::move(*std::get_if<0>(&state_)); }
    T* operator->() noexcept { return std::get_if<0>(&state_); }
    const T* operator->() const noexcept { return std::get_if<0>(&state_); }

    /// The value, or `fallback` when there is none.
    template <class U> T value_or(U&& fallback) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
    }

    /// The error; only when !has_value().
    const Error& error() const& noexcept { return *std::get_if<1>(&state_); }
    Error&& error() && noexcept { return std::move(*std::get_if<1>(&state_)); }

private:
    std::variant<T, Error> state_;
};

/// The outcome of an operation that gives no value: nothing, or the Error it met.
template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }

    /// The error; only when !has_value().
    const Error& error() const& noexcept { return *error_; }
    Error&& error() && noexcept { return std::move(*error_); }

private:
    // Empty on success, so a call that succeeds (the common case, in loops over every piece of
    // a file) constructs no Error.
    std::optional<Error> error_;
};

} // namespace brimvale::platform
