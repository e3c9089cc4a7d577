/*
 * Wraps the patch library for publishing: make_patch builds a patch from old to new content, drops
 * it when it saves too little, and proves it by applying it through patch_output before returning
 * it. apply_patch and patch_output both turn the library's PatchError into a Failure whose text
 * comes from failure_text, and algorithm_of names a patch's format by its leading magic bytes.
 */
#include "patches.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "apply.hpp"
#include "core/model/digest.hpp"
#include "core/model/text.hpp"
#include "diff.hpp"
#include "failure.hpp"
#include "format.hpp"

namespace brimvale::dist {

namespace patchfmt = brimvale::patch;

namespace {

std::string failure_text(const patchfmt::PatchError& error) {
    // Only a wrong old content gets its own message; every other problem is reported as damage
    // with the library's text. Naming each problem with no default lets a compiler's switch
    // warning point at one added later.
    switch (error.problem()) {
    case patchfmt::Problem::wrong_old:
        return "checksum mismatch: the patch was made from other old content, or it is damaged";
    case patchfmt::Problem::not_a_patch:
    case patchfmt::Problem::empty:
    case patchfmt::Problem::damaged:
    case patchfmt::Problem::window_too_large:
    case patchfmt::Problem::too_large:
    case patchfmt::Problem::needs_dictionary:
    case patchfmt::Problem::read_old:
    case patchfmt::Problem::read_patch:
    case patchfmt::Problem::out_of_memory:
        break;
    }
    return std::string("damaged patch: ") + error.what();
}

std::string hex(std::string_view raw) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : raw) {
        // High nibble then low nibble, lowercase: byte 0xAB becomes "ab", so a digest compares
        // equal to a lowercase hex new_sha256.
        text.push_back(digits[static_cast<unsigned char>(c) >> 4]);
        text.push_back(digits[static_cast<unsigned char>(c) & 15]);
    }
    return text;
}

} // namespace

std::string_view algorithm_of(std::string_view patch) {
    // Bytes without the magic, an empty patch included, are named with the older format.
    return patchfmt::has_magic(patch) ? patch_algorithm : legacy_patch_algorithm;
}

std::optional<std::string> make_patch(std::string_view old_bytes, std::string_view new_bytes,
                                      const std::string& new_sha256, const std::string& what,
                                      int workers, bool code_transform,
                                      const std::function<void(std::uint64_t)>& progress) {
    patchfmt::DiffOptions options;
    // Zero or a negative count becomes one worker.
    options.workers = static_cast<unsigned>(std::max(1, workers));
    options.code_transform = code_transform;
    std::string bytes;
    try {
        patchfmt::make_patch(old_bytes, new_bytes, options,
                             [&](std::string_view piece) { bytes.append(piece); });
    } catch (const std::runtime_error& error) {
        throw Failure("cannot make the patch for " + what + ": " + error.what());
    }
    // Progress is reported once, with the whole new size, after the diff finishes, whether or not
    // the patch is kept.
    progress(new_bytes.size());
    // For a 1000-byte file the patch must be under 900 bytes.
    if (!worth_keeping(bytes.size(), new_bytes.size())) {
        return std::nullopt;
    }
    std::uint64_t whole_download = 0;
    try {
        whole_download = patchfmt::compressed_size(new_bytes);
    } catch (const std::runtime_error& error) {
        throw Failure(error.what());
    }
    // Second test: with a new file of 1000 bytes compressing to 300, a 400-byte patch passes the
    // 90% rule but is dropped here, since downloading the file whole costs less.
    if (bytes.size() >= whole_download) {
        return std::nullopt;
    }

    // Prove the patch before anyone can download it: apply it, as the launcher's applier will,
    // and compare the result with the digest of the new file.
    const PatchFile produced = patch_output(old_bytes, bytes);
    // Size and lowercase hex digest must both match; a mismatch throws rather than returning
    // nothing.
    if (produced.size != new_bytes.size() || produced.sha256 != new_sha256) {
        throw Failure("the patch made for " + what + " does not reproduce the new file");
    }
    return bytes;
}

void apply_patch(std::string_view old_bytes, std::string_view patch,
                 const std::function<void(std::string_view)>& sink) {
    try {
        // Only PatchError is translated; anything else, such as an exception thrown by `sink`,
        // reaches the caller unchanged.
        patchfmt::apply(old_bytes, patch, sink);
    } catch (const patchfmt::PatchError& error) {
        throw Failure(failure_text(error));
    }
}

PatchFile patch_output(std::string_view old_bytes, std::string_view patch) {
    try {
        const patchfmt::Output output = patchfmt::apply_to_digest(old_bytes, patch);
        return {output.size, hex(output.sha256)};
    } catch (const patchfmt::PatchError& error) {
        throw Failure(failure_text(error));
    }
}

} // namespace brimvale::dist
