/*
 * Maps targets and content digests onto the fixed layout of a published tree, and back again from
 * URLs. Each path helper is built from `root`. The URL builders produce the same names that files/
 * and patches/ hold, so local_file_for_url can take a manifest URL back to a file of the tree.
 * Digest names are accepted only in the 64-character lowercase form that is_digest enforces, which
 * fixes the lengths that local_file_for_url tests.
 */
#include "tree.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "core/model/envelope.hpp"
#include "core/model/text.hpp"
#include "failure.hpp"

namespace brimvale::dist {

std::string target_text(const Target& target) {
    return target.launcher ? "the launcher" : "channel " + printable(target.channel);
}

void require_tree(const std::filesystem::path& root) {
    std::error_code ec;
    // The error_code overload turns an unreadable or missing root into false instead of an
    // exception, so both end in the same Failure.
    if (!std::filesystem::is_directory(root, ec)) {
        throw Failure("the tree " + display_text(root) + " is not a directory");
    }
}

void require_public_key_text(const std::string& public_key) {
    const std::optional<std::string> key = decode_base64(public_key);
    // Both invalid Base64 and a decoded length other than 32 bytes are rejected with one message.
    if (!key || key->size() != 32) {
        throw Failure("the public key " + printable(public_key) +
                      " is malformed: expected 44 characters of Base64 holding a 32-byte key");
    }
}

} // namespace brimvale::dist

namespace brimvale::dist::tree {

using namespace std::string_view_literals;

std::filesystem::path api_dir(const std::filesystem::path& root) {
    return root / "api" / "dist" / "v1";
}

std::filesystem::path pubkey_file(const std::filesystem::path& root) {
    return api_dir(root) / "pubkey";
}

std::filesystem::path envelope_file(const std::filesystem::path& root, const Target& target) {
    if (target.launcher) {
        return api_dir(root) / "manifest" / "launcher" / "stable";
    }
    // The channel string becomes the file name as given; nothing here checks it.
    return client_envelopes_dir(root) / target.channel;
}

std::filesystem::path client_envelopes_dir(const std::filesystem::path& root) {
    return api_dir(root) / "manifest" / "client";
}

std::filesystem::path files_dir(const std::filesystem::path& root) {
    return root / "files";
}

std::filesystem::path patches_dir(const std::filesystem::path& root) {
    return root / "patches";
}

std::filesystem::path history_dir(const std::filesystem::path& root, const Target& target) {
    // The launcher's history lives under "launcher", not under its channel "stable", so it never
    // mixes with the history of a client channel called "stable".
    return root / "releases" / (target.launcher ? std::string("launcher") : target.channel);
}

// 64 + 1 + 64 = 129 characters for two digests, the length local_file_for_url requires.
std::string patch_name(std::string_view from_sha256, std::string_view to_sha256) {
    std::string name(from_sha256);
    name += '-';
    name += to_sha256;
    return name;
}

std::string file_url(std::string_view base_url, std::string_view sha256) {
    return std::string(base_url) + "/files/" + std::string(sha256);
}

std::string compressed_url(std::string_view base_url, std::string_view sha256) {
    // 64 digest characters plus ".zst" make the 68-character name local_file_for_url accepts.
    return file_url(base_url, sha256) + ".zst";
}

std::string patch_url(std::string_view base_url, std::string_view from_sha256,
                      std::string_view to_sha256) {
    return std::string(base_url) + "/patches/" + patch_name(from_sha256, to_sha256);
}

std::string base_url_of(const Manifest& manifest) {
    for (const auto& file : manifest.files) {
        // rfind takes the last "/files/", so "X/files/D" gives "X" even when X itself contains
        // "/files/". The first file whose URL has that segment decides.
        const std::size_t at = file.url.rfind("/files/");
        if (at != std::string::npos) {
            return file.url.substr(0, at);
        }
    }
    return {};
}

std::optional<std::filesystem::path> local_file_for_url(const std::filesystem::path& root,
                                                        std::string_view url) {
    // The last slash splits the file name from its folder. A URL without one names nothing here.
    const std::size_t name_start = url.rfind('/');
    if (name_start == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view name = url.substr(name_start + 1);
    const std::string_view before = url.substr(0, name_start);
    // Under files/, a name is either a bare digest or a digest plus ".zst". The size check of 68
    // turns away other suffixes after a valid digest.
    if (before.ends_with("/files"sv) &&
        (is_digest(name) ||
         (name.ends_with(".zst"sv) && is_digest(name.substr(0, 64)) && name.size() == 68))) {
        return files_dir(root) / std::string(name);
    }
    // Under patches/, the name must be two digests joined by a dash at index 64.
    if (before.ends_with("/patches"sv) && name.size() == 129 && name[64] == '-' &&
        is_digest(name.substr(0, 64)) && is_digest(name.substr(65))) {
        return patches_dir(root) / std::string(name);
    }
    return std::nullopt;
}

bool is_digest(std::string_view text) {
    // Uppercase hex is refused, so digests from manifests and names on disk compare as plain
    // strings.
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

} // namespace brimvale::dist::tree
