/*
 * Builds LauncherError values and their texts. Each factory wraps its fields in one alternative of
 * the Detail variant. The constructor renders the player's text once from that variant and stores
 * it, so display, what and to_json only read it. The variant's index serves as the ErrorKind, and
 * both render and kind_name switch on it.
 */
#include "core/model/error.hpp"

#include "core/model/text.hpp"
#include "core/platform/result.hpp"

namespace brimvale {

namespace {

// The wording is chosen by the variant's index cast to ErrorKind, which holds only while Detail
// lists its alternatives in ErrorKind's order; if the orders drifted apart, std::get would throw
// std::bad_variant_access.
std::string render(const LauncherError::Detail& detail) {
    switch (static_cast<ErrorKind>(detail.index())) {
    case ErrorKind::Io: {
        const auto& e = std::get<LauncherError::Io>(detail);
        return "io error at " + e.path + ": " + e.source;
    }
    case ErrorKind::Message:
        return std::get<LauncherError::Message>(detail).text;
    case ErrorKind::Network:
        return "network: " + std::get<LauncherError::Network>(detail).source;
    case ErrorKind::BadResponse: {
        const auto& e = std::get<LauncherError::BadResponse>(detail);
        // For example a BadResponse with url U and status 404 reads "bad response from U: HTTP
        // 404".
        return "bad response from " + e.url + ": HTTP " + std::to_string(e.status);
    }
    case ErrorKind::SignatureInvalid:
        return "manifest signature is not valid for this launcher's key \u2014 refusing to install";
    case ErrorKind::HashMismatch: {
        const auto& e = std::get<LauncherError::HashMismatch>(detail);
        return e.subject + " hash mismatch: expected " + e.expected + ", got " + e.actual;
    }
    case ErrorKind::Serialization:
        return "serialization: " + std::get<LauncherError::Serialization>(detail).source;
    case ErrorKind::PatchTool:
        return "patch tool failed: " + std::get<LauncherError::PatchTool>(detail).text;
    }
    return {}; // unreachable: the switch names every kind
}

} // namespace

// Members initialize in declaration order, detail_ before display_, so render reads the moved-in
// detail_ and not the moved-from parameter.
LauncherError::LauncherError(Detail detail)
    : detail_(std::move(detail)), display_(render(detail_)) {}

LauncherError LauncherError::io(std::string path, std::string source) {
    return LauncherError(Io{std::move(path), std::move(source)});
}

LauncherError LauncherError::io(const std::filesystem::path& path, std::error_code ec) {
    // The path is made into text by display_text before it is stored, so the Io record holds only
    // strings.
    return io(display_text(path), os_error_text(ec));
}

LauncherError LauncherError::io(std::string path, std::error_code ec) {
    return io(std::move(path), os_error_text(ec));
}

LauncherError LauncherError::message(std::string text) {
    return LauncherError(Message{std::move(text)});
}

LauncherError LauncherError::network(std::string source) {
    return LauncherError(Network{std::move(source)});
}

LauncherError LauncherError::bad_response(std::string url, std::uint16_t status) {
    return LauncherError(BadResponse{std::move(url), status});
}

LauncherError LauncherError::signature_invalid() {
    return LauncherError(SignatureInvalid{});
}

LauncherError LauncherError::hash_mismatch(std::string subject, std::string expected,
                                           std::string actual) {
    return LauncherError(HashMismatch{std::move(subject), std::move(expected), std::move(actual)});
}

LauncherError LauncherError::serialization(std::string source) {
    return LauncherError(Serialization{std::move(source)});
}

LauncherError LauncherError::patch_tool(std::string text) {
    return LauncherError(PatchTool{std::move(text)});
}

std::string_view LauncherError::kind_name() const noexcept {
    return brimvale::kind_name(kind());
}

// The message is the text rendered at construction, not rendered again.
nlohmann::ordered_json LauncherError::to_json() const {
    nlohmann::ordered_json out;
    out["kind"] = std::string(kind_name());
    out["message"] = display_;
    return out;
}

// Kinds can share a name: Network and BadResponse both report "network", and Message reports
// "error", the same word as the fallback below.
std::string_view kind_name(ErrorKind kind) noexcept {
    switch (kind) {
    case ErrorKind::Io:
        return "io";
    case ErrorKind::Message:
        return "error";
    case ErrorKind::Network:
    case ErrorKind::BadResponse:
        return "network";
    case ErrorKind::SignatureInvalid:
        return "signature";
    case ErrorKind::HashMismatch:
        return "hash";
    case ErrorKind::Serialization:
        return "parse";
    case ErrorKind::PatchTool:
        return "patch";
    }
    return "error"; // unreachable: the switch names every kind
}

std::string os_error_text(std::error_code ec) {
    return to_utf8_lossy(platform::error_text(ec));
}

} // namespace brimvale
