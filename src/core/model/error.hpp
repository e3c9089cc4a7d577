#pragma once

/// The model layer: the records the launcher reads and writes and the rules that judge them (the
/// error type, the strict JSON reader, texts and names, manifests and their signed envelopes,
/// settings and the paths derived from them, the install state, the update plan, SHA-256). Its
/// code does no network work and keeps no state between calls. It may include the platform layer
/// and nothing else of the core: never transfer, update or app.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

namespace brimvale {

/// The eight kinds of failure, in their fixed order.
enum class ErrorKind {
    Io,
    Message,
    Network,
    BadResponse,
    SignatureInvalid,
    HashMismatch,
    Serialization,
    PatchTool,
};

/// The one error type of the launcher. Thrown as an exception inside the core and turned into
/// {"kind", "message"} at the command boundary.
class LauncherError : public std::exception {
public:
    struct Io {
        std::string path;
        std::string source;
    };
    struct Message {
        std::string text;
    };
    struct Network {
        std::string source;
    };
    struct BadResponse {
        std::string url;
        std::uint16_t status;
    };
    struct SignatureInvalid {};
    struct HashMismatch {
        std::string subject;
        std::string expected;
        std::string actual;
    };
    struct Serialization {
        std::string source;
    };
    struct PatchTool {
        std::string text;
    };
    // Alternatives in the order of ErrorKind, so index() is the kind.
    using Detail = std::variant<Io, Message, Network, BadResponse, SignatureInvalid, HashMismatch,
                                Serialization, PatchTool>;

    explicit LauncherError(Detail detail);

    static LauncherError io(std::string path, std::string source);
    /// Io naming `path`, its source the system's text for `ec` followed by " (os error N)".
    static LauncherError io(const std::filesystem::path& path, std::error_code ec);
    static LauncherError io(std::string path, std::error_code ec);
    static LauncherError message(std::string text);
    static LauncherError network(std::string source);
    static LauncherError bad_response(std::string url, std::uint16_t status);
    static LauncherError signature_invalid();
    static LauncherError hash_mismatch(std::string subject, std::string expected,
                                       std::string actual);
    static LauncherError serialization(std::string source);
    static LauncherError patch_tool(std::string text);

    ErrorKind kind() const noexcept { return static_cast<ErrorKind>(detail_.index()); }
    const Detail& detail() const noexcept { return detail_; }

    /// The text a player reads.
    const std::string& display() const noexcept { return display_; }
    const char* what() const noexcept override { return display_.c_str(); }

    /// The short kind name sent to the page ("io", "error", "network", ...).
    std::string_view kind_name() const noexcept;

    /// {"kind": ..., "message": ...}, in that order.
    nlohmann::ordered_json to_json() const;

private:
    Detail detail_;
    std::string display_;
};

std::string_view kind_name(ErrorKind kind) noexcept;

/// The system's description of an error, followed by " (os error N)".
std::string os_error_text(std::error_code ec);

} // namespace brimvale
