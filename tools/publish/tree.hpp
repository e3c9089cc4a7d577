#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/manifest.hpp"

// The layout of a published tree:
//   api/dist/v1/pubkey                      the public key, Base64
//   api/dist/v1/manifest/client/{channel}   signed envelope of a client release
//   api/dist/v1/manifest/launcher/stable    signed envelope of the launcher release
//   files/{sha256}                          every file version, content-addressed
//   files/{sha256}.zst                      its compressed copy, where one pays
//   patches/{from_sha256}-{to_sha256}       zstd patch-from patches
//   releases/{channel}/{release_id}.json    client release history
//   releases/launcher/{release_id}.json     launcher release history
namespace brimvale::dist {

/// What a publish writes: a client release of a channel, or the launcher's release.
struct Target {
    bool launcher = false;
    /// The client channel; "stable" for the launcher.
    std::string channel;

    static Target client(std::string channel) { return {false, std::move(channel)}; }
    static Target launcher_release() { return {true, "stable"}; }
};

/// "channel {name}" or "the launcher", for messages.
std::string target_text(const Target& target);

/// Throws Failure unless `root` is a directory, which every command reading a tree needs.
void require_tree(const std::filesystem::path& root);

/// Throws Failure unless `public_key` is the Base64 text of a 32-byte key.
void require_public_key_text(const std::string& public_key);

namespace tree {

std::filesystem::path api_dir(const std::filesystem::path& root);
std::filesystem::path pubkey_file(const std::filesystem::path& root);
std::filesystem::path envelope_file(const std::filesystem::path& root, const Target& target);
std::filesystem::path client_envelopes_dir(const std::filesystem::path& root);
std::filesystem::path files_dir(const std::filesystem::path& root);
std::filesystem::path patches_dir(const std::filesystem::path& root);
std::filesystem::path history_dir(const std::filesystem::path& root, const Target& target);

std::string patch_name(std::string_view from_sha256, std::string_view to_sha256);

std::string file_url(std::string_view base_url, std::string_view sha256);
/// "{base}/files/{sha256}.zst": the compressed copy of the content `sha256`.
std::string compressed_url(std::string_view base_url, std::string_view sha256);
std::string patch_url(std::string_view base_url, std::string_view from_sha256,
                      std::string_view to_sha256);

/// The base URL a manifest's file URLs start with ("{base}/files/{sha256}"); empty when none
/// has that form.
std::string base_url_of(const Manifest& manifest);

/// The file of this tree that a file, compressed copy or patch URL names: ".../files/{sha256}"
/// is files/{sha256}, ".../files/{sha256}.zst" is files/{sha256}.zst and
/// ".../patches/{from}-{to}" is patches/{from}-{to}. Nothing for any other URL.
std::optional<std::filesystem::path> local_file_for_url(const std::filesystem::path& root,
                                                        std::string_view url);

/// 64 lowercase hexadecimal characters.
bool is_digest(std::string_view text);

} // namespace tree

} // namespace brimvale::dist
