/*
 * Checks a published tree against a trusted public key, collecting each defect as a line instead
 * of stopping at the first. verify_tree runs Checker in a fixed order: the pubkey file, then each
 * envelope found, then check_contents. Each envelope is verified, its manifest and release history
 * are checked, and the local files its URLs name are recorded as expectations, patch applications
 * and decompressions, keyed by path. check_contents then reads the files once. It checks size and
 * hash, and only for files that passed does it decompress copies and apply patches. report() moves
 * the counts and defects out.
 */
#include "verify.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>

#include "compressed.hpp"
#include "core/model/envelope.hpp"
#include "core/model/error.hpp"
#include "core/model/json_read.hpp"
#include "core/model/safe_join.hpp"
#include "core/model/text.hpp"
#include "core/transfer/decompress.hpp"
#include "core/transfer/download.hpp"
#include "failure.hpp"
#include "history.hpp"
#include "patches.hpp"
#include "progress.hpp"
#include "storage.hpp"
#include "tree.hpp"

namespace brimvale::dist {

namespace {

namespace fs = std::filesystem;

// 256 MiB: the ceiling read_small_file enforces on an envelope before parsing.
constexpr std::size_t envelope_limit = std::size_t{256} << 20;

// What one manifest says about a file of the tree.
struct Expectation {
    std::uint64_t size = 0;
    std::string sha256;
    // The manifest and entry that made the claim, for defect messages.
    std::string where;
};

// A patch of the tree to apply to files/{from}: it must produce the content `to`.
struct Application {
    std::string from;
    std::string to;
    std::string where;

    bool operator<(const Application& other) const {
        // Only `from` and `to` take part in ordering. Two manifests naming the same patch collapse
        // into one set entry, and the first `where` is kept.
        return std::tie(from, to) < std::tie(other.from, other.to);
    }
};

// A compressed copy of the tree: it must decompress to the content `sha256` of `size` bytes.
struct Decompression {
    std::string sha256;
    std::uint64_t size = 0;
    std::string where;

    bool operator<(const Decompression& other) const {
        // As with Application, a copy named by several manifests for the same content and size is
        // decompressed once.
        return std::tie(sha256, size) < std::tie(other.sha256, other.size);
    }
};

class Checker {
public:
    Checker(fs::path root, std::string key) : root_(std::move(root)), key_(std::move(key)) {}

    void check_pubkey_file() {
        const fs::path file = tree::pubkey_file(root_);
        try {
            // A missing pubkey file gives nothing and is not a defect. Only a present file whose
            // trimmed text differs from the key is reported.
            const std::optional<std::string> text = read_small_file(file, 4096);
            if (text && trim_unicode_space(*text) != key_) {
                defect(relative(file) + ": holds " + printable(trim_unicode_space(*text)) +
                       ", not the public key " + key_);
            }
        } catch (const Failure& e) {
            defect(e.what());
        }
    }

    // Pairs each envelope path with whether it is the launcher's. After sorting by path, client
    // envelopes come before the launcher's, since "client" orders before "launcher".
    std::vector<std::pair<fs::path, bool>> find_envelopes() {
        std::vector<std::pair<fs::path, bool>> envelopes;
        std::error_code ec;
        const fs::path clients = tree::client_envelopes_dir(root_);
        if (fs::is_directory(clients, ec)) {
            fs::directory_iterator it(clients, ec);
            // increment(ec) sets ec on failure, which ends the loop; the listing error is then
            // reported once.
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                // Names starting with a dot are a publisher's temporaries.
                if (!it->path().filename().string().starts_with('.')) {
                    envelopes.emplace_back(it->path(), false);
                }
            }
            if (ec) {
                defect("cannot list " + relative(clients) + ": " + ec.message());
            }
        }
        const fs::path launcher = tree::envelope_file(root_, Target::launcher_release());
        // symlink_status lets a dangling link count as present, so the read that follows reports
        // it instead of the envelope vanishing silently.
        if (fs::exists(fs::symlink_status(launcher, ec))) {
            envelopes.emplace_back(launcher, true);
        }
        std::sort(envelopes.begin(), envelopes.end());
        if (envelopes.empty()) {
            defect("no published manifests under " + display_text(root_));
        }
        return envelopes;
    }

    void check_envelope(const fs::path& path, bool launcher) {
        const std::string where = relative(path);
        std::string text;
        try {
            const std::optional<std::string> read = read_small_file(path, envelope_limit);
            text = read.value_or("");
        } catch (const Failure& e) {
            defect(e.what());
            return;
        }
        Envelope envelope;
        try {
            envelope = parse_envelope(text);
        } catch (const json_read::Error& e) {
            defect(where + ": not a signed envelope: " + e.what());
            return;
        }
        // A wrong named key is a defect, but verification still goes on against the trusted key.
        if (envelope.public_key != key_) {
            defect(where + ": names the public key " + printable(envelope.public_key) + ", not " +
                   key_);
        }
        // The key the envelope names only words the launcher's diagnosis; the proof is the
        // signature against the trusted key alone.
        Envelope proof = envelope;
        proof.public_key = key_;
        Manifest manifest;
        try {
            manifest = verify_envelope(proof, key_);
        } catch (const LauncherError& e) {
            if (e.kind() == ErrorKind::SignatureInvalid) {
                defect(where + ": the signature does not verify with the public key " + key_);
            } else {
                defect(where + ": " + e.display());
            }
            return;
        }
        // Only envelopes whose signature verified are counted and go on to the manifest and
        // history checks.
        ++manifests_;
        check_manifest(where, manifest, launcher);
        check_release_order(where, manifest,
                            launcher ? Target::launcher_release()
                                     : Target::client(path.filename().string()));
    }

    void check_contents(bool show_progress) {
        std::uint64_t total = 0;
        // The progress total counts each file once, and each path once more per decompression or
        // application, using the size its first expectation claims. The advances below add the
        // same amounts, so the bar ends at `total`.
        for (const auto& [path, expectations] : expectations_) {
            total += expectations.front().size;
        }
        for (const auto& [path, applications] : applications_) {
            total += applications.size() * expectations_[path].front().size;
        }
        for (const auto& [path, decompressions] : decompressions_) {
            total += decompressions.size() * expectations_[path].front().size;
        }
        Progress progress("verifying", total, show_progress);
        std::set<fs::path> sound;
        for (const auto& [path, expectations] : expectations_) {
            // A path that has decompressions is a compressed copy; any other is counted by its
            // folder, files/ or patches/.
            if (decompressions_.contains(path)) {
                ++compressed_;
            } else {
                (path.parent_path() == tree::files_dir(root_) ? files_ : patches_) += 1;
            }
            if (check_content(path, expectations)) {
                sound.insert(path);
            }
            progress.advance(expectations.front().size);
        }
        for (const auto& [copy, decompressions] : decompressions_) {
            for (const auto& decompression : decompressions) {
                // Only copies whose own size and hash all matched are decompressed. A damaged copy
                // already has its defect, and progress still advances.
                if (sound.contains(copy)) {
                    check_decompression(copy, decompression);
                }
                progress.advance(expectations_[copy].front().size);
            }
        }
        for (const auto& [patch, applications] : applications_) {
            for (const auto& application : applications) {
                if (sound.contains(patch)) {
                    check_application(patch, application);
                }
                progress.advance(expectations_[patch].front().size);
            }
        }
    }

    VerifyReport report() && {
        return {manifests_, files_, patches_, compressed_, std::move(defects_)};
    }

private:
    void defect(std::string line) {
        // The same line raised by several manifests is reported once, in first-seen order.
        if (seen_.insert(line).second) {
            defects_.push_back(std::move(line));
        }
    }

    std::string relative(const fs::path& path) const {
        return display_text(path.lexically_relative(root_));
    }

    // What launchers check besides the signature: the kind names this address, the release
    // has not expired, and its sequence is not below one of its history, which launchers that
    // saw that release refuse. The history itself must not repeat a sequence.
    void check_release_order(const std::string& where, const Manifest& manifest,
                             const Target& target) {
        const std::string expected = target.launcher ? "launcher" : "client";
        if (manifest.kind && *manifest.kind != expected) {
            defect(where + ": is a " + printable(*manifest.kind) + " manifest at the " + expected +
                   " address");
        }
        if (manifest.expires) {
            const auto expires = parse_rfc3339(*manifest.expires);
            // The clock is floored to whole seconds, so an expiry equal to the present second
            // already counts as expired. An expiry parse_rfc3339 cannot read is not flagged here.
            if (expires && *expires <= std::chrono::floor<std::chrono::seconds>(
                                           std::chrono::system_clock::now())) {
                defect(where + ": expired on " + printable(*manifest.expires) +
                       "; publish the release again to sign it afresh");
            }
        }
        History history;
        try {
            history = load_history(root_, target, false);
        } catch (const Failure& e) {
            defect(e.what());
            return;
        }
        for (const auto& warning : history.warnings) {
            defect(warning);
        }
        const std::string dir = relative(tree::history_dir(root_, target));
        std::map<std::uint64_t, std::string> by_sequence;
        const ReleaseRecord* newest = nullptr;
        for (const auto& record : history.releases) {
            const std::string id = printable(record.manifest.release_id);
            if (record.manifest.kind && *record.manifest.kind != expected) {
                defect(dir + ": release " + id + " is a " + printable(*record.manifest.kind) +
                       " release in the " + expected + " history");
            }
            if (record.manifest.sequence && *record.manifest.sequence != record.sequence) {
                defect(dir + ": release " + id + " is recorded as number " +
                       std::to_string(record.sequence) + " but signed with sequence " +
                       std::to_string(*record.manifest.sequence));
            }
            // emplace keeps the first id seen for a sequence, so the message names both releases.
            const auto [it, fresh] = by_sequence.emplace(record.sequence, id);
            if (!fresh) {
                defect(dir + ": releases " + it->second + " and " + id + " share the sequence " +
                       std::to_string(record.sequence));
            }
            // The newest is the highest sequence; on a tie the first record seen stays.
            if (newest == nullptr || record.sequence > newest->sequence) {
                newest = &record;
            }
        }
        // With a history whose highest sequence is 7, a live manifest at 5 is a defect and one at
        // 7 passes. A manifest with no sequence is not compared.
        if (manifest.sequence && newest != nullptr && *manifest.sequence < newest->sequence) {
            defect(where + ": the history goes backwards: its release " +
                   printable(manifest.release_id) + " has sequence " +
                   std::to_string(*manifest.sequence) + ", below " +
                   std::to_string(newest->sequence) + " of release " +
                   printable(newest->manifest.release_id) +
                   ", which launchers that accepted it refuse");
        }
    }

    void check_manifest(const std::string& where, const Manifest& manifest, bool launcher) {
        // by_path catches duplicate paths and lets the entry point and patches be looked up.
        // `base` is shared across files and patches, so every local URL of one manifest is held to
        // the first one's base.
        std::map<std::string, const ManifestFile*> by_path;
        std::uint64_t total = 0;
        std::optional<std::string> base;
        for (const auto& file : manifest.files) {
            total += file.size;
            const std::string name = printable(file.path);
            try {
                // Only the throw matters: a path that safe_join refuses under the root is a
                // defect.
                static_cast<void>(safe_join(root_, file.path));
            } catch (const LauncherError& e) {
                defect(where + ": " + printable(e.display()));
            }
            if (!by_path.emplace(file.path, &file).second) {
                defect(where + ": lists " + name + " twice");
            }
            if (!tree::is_digest(file.sha256)) {
                defect(where + ": " + name + " has a malformed digest " + printable(file.sha256));
                // Without a well-formed digest, no expected name can be formed, so the URL checks
                // are skipped.
                continue;
            }
            if (const auto local = local_file(where, file.url, file.sha256, base)) {
                expectations_[*local].push_back(
                    {file.size, file.sha256, where + " (" + name + ")"});
            }
            // Only zstd forms are checked; a compressed form with any other algorithm is ignored
            // here.
            if (file.compressed && file.compressed->algorithm == zstd_algorithm) {
                const CompressedForm& copy = *file.compressed;
                if (const auto local =
                        local_file(where, copy.url, compressed_name(file.sha256), base)) {
                    const std::string what = where + " (compressed " + name + ")";
                    expectations_[*local].push_back({copy.size, copy.sha256, what});
                    // The copy gets two claims: its own bytes are an expectation, and the content
                    // it must restore is a decompression.
                    decompressions_[*local].insert({file.sha256, file.size, what});
                }
            }
        }
        if (total != manifest.total_size) {
            defect(where + ": total_size is " + std::to_string(manifest.total_size) +
                   " but its files add up to " + std::to_string(total));
        }
        if (launcher && manifest.entry_point.empty()) {
            defect(where + ": the launcher manifest names no entry point");
        }
        if (!manifest.entry_point.empty() && !by_path.contains(manifest.entry_point)) {
            defect(where + ": the entry point " + printable(manifest.entry_point) +
                   " is not one of its files");
        }
        // The label a group of patches sits under plays no part in the checks.
        for (const auto& [label, patches] : manifest.patches) {
            for (const auto& patch : patches) {
                check_patch_entry(where, patch, by_path, base);
            }
        }
    }

    void check_patch_entry(const std::string& where, const ManifestPatch& patch,
                           const std::map<std::string, const ManifestFile*>& by_path,
                           std::optional<std::string>& base) {
        const std::string name = printable(patch.path);
        const auto target = by_path.find(patch.path);
        // A patch for a path the manifest lacks, or one producing other content than the file's,
        // is reported. Its digests and URL are still checked.
        if (target == by_path.end()) {
            defect(where + ": a patch names " + name + ", which is not one of its files");
        } else if (target->second->sha256 != patch.to_sha256) {
            defect(where + ": the patch for " + name + " produces " + printable(patch.to_sha256) +
                   ", not the file's " + target->second->sha256);
        }
        if (!tree::is_digest(patch.from_sha256) || !tree::is_digest(patch.to_sha256) ||
            !tree::is_digest(patch.sha256)) {
            defect(where + ": the patch for " + name + " has a malformed digest");
            return;
        }
        const auto local = local_file(where, patch.url,
                                      tree::patch_name(patch.from_sha256, patch.to_sha256), base);
        if (!local) {
            return;
        }
        const std::string what = where + " (patch for " + name + ")";
        expectations_[*local].push_back({patch.size, patch.sha256, what});
        applications_[*local].insert({patch.from_sha256, patch.to_sha256, what});
    }

    // The file of this tree that `url` names, when it names one; checks that the URL is absolute,
    // lies under the same base as the manifest's other URLs and names `expected`.
    std::optional<fs::path> local_file(const std::string& where, const std::string& url,
                                       const std::string& expected,
                                       std::optional<std::string>& base) {
        // A relative URL cannot be placed, so it is reported and contributes no expectation.
        if (!url.starts_with("https://") && !url.starts_with("http://")) {
            defect(where + ": " + printable(url) + " is not an absolute http or https URL");
            return std::nullopt;
        }
        const std::optional<fs::path> local = tree::local_file_for_url(root_, url);
        if (!local) {
            return std::nullopt; // Served from elsewhere; nothing here to check.
        }
        // The base is cut at the second-to-last slash. "X/files/D" and "X/patches/P" both give
        // "X", so files and patches must share it.
        const std::string url_base = url.substr(0, url.rfind('/', url.rfind('/') - 1));
        if (!base) {
            // The first local URL of the manifest fixes the base the later ones are compared with.
            base = url_base;
        } else if (*base != url_base) {
            defect(where + ": " + printable(url) + " lies outside the manifest's base " +
                   printable(*base));
        }
        // For example, a file URL naming another digest than the entry's would check the wrong
        // file, so it is reported and dropped.
        if (local->filename() != expected) {
            defect(where + ": " + printable(url) + " does not name " + expected);
            return std::nullopt;
        }
        return local;
    }

    bool check_content(const fs::path& path, const std::vector<Expectation>& expectations) {
        // Every claim on the path is compared. The hash is computed at most once, and only when
        // some claim's size matches. The result is true only when every claim agrees.
        const std::string name = relative(path);
        const std::optional<std::uint64_t> size = regular_file_size(path);
        if (!size) {
            // A missing file is one defect naming the first claim, not one per manifest.
            defect(name + ": missing (named by " + expectations.front().where + ")");
            return false;
        }
        std::optional<std::string> sha256;
        bool sound = true;
        for (const auto& expected : expectations) {
            if (*size != expected.size) {
                defect(name + ": has " + std::to_string(*size) + " bytes; " + expected.where +
                       " says " + std::to_string(expected.size));
                sound = false;
                continue;
            }
            if (!sha256) {
                try {
                    sha256 = hash_file(path);
                } catch (const LauncherError& e) {
                    defect(e.display());
                    return false;
                }
            }
            if (*sha256 != expected.sha256) {
                defect(name + ": its SHA-256 is " + *sha256 + "; " + expected.where + " says " +
                       expected.sha256);
                sound = false;
            }
        }
        return sound;
    }

    void check_application(const fs::path& patch, const Application& application) {
        const std::string name = relative(patch);
        const fs::path source = tree::files_dir(root_) / application.from;
        // The patch can only be applied when its source content is present in files/.
        if (!regular_file_size(source)) {
            defect(name + ": its source " + relative(source) + " is missing");
            return;
        }
        try {
            const MappedFile old_file = MappedFile::open(source);
            const MappedFile patch_file = MappedFile::open(patch);
            // The patch is applied in memory to the mapped source, and only the resulting digest
            // is compared with `to`.
            const PatchFile produced = patch_output(old_file.bytes(), patch_file.bytes());
            if (produced.sha256 != application.to) {
                defect(name + ": applied to " + relative(source) + " it produces " +
                       produced.sha256 + ", not " + application.to);
            }
        } catch (const Failure& e) {
            defect(name + ": does not apply to " + relative(source) + ": " + e.what());
        }
    }

    // The launcher's own decompressor, with its bounds, decides.
    void check_decompression(const fs::path& copy, const Decompression& decompression) {
        const std::string name = relative(copy);
        // A ManifestFile is built for the content the copy must restore, so the launcher's own
        // check_compressed_file can judge it.
        ManifestFile file;
        file.path = name;
        file.size = decompression.size;
        file.sha256 = decompression.sha256;
        try {
            check_compressed_file(copy, file);
        } catch (const LauncherError& e) {
            defect(name + ": does not decompress to the content " + decompression.sha256 +
                   " that " + decompression.where + " names: " + e.display());
        }
    }

    fs::path root_;
    std::string key_;
    std::size_t manifests_ = 0;
    std::size_t files_ = 0;
    std::size_t patches_ = 0;
    std::size_t compressed_ = 0;
    std::vector<std::string> defects_;
    std::set<std::string> seen_;
    std::map<fs::path, std::vector<Expectation>> expectations_;
    std::map<fs::path, std::set<Application>> applications_;
    std::map<fs::path, std::set<Decompression>> decompressions_;
};

} // namespace

VerifyReport verify_tree(const std::filesystem::path& root, const std::string& public_key,
                         bool show_progress) {
    // A malformed key or a missing root throws Failure before any checking. After that, problems
    // become defect lines.
    require_public_key_text(public_key);
    require_tree(root);
    Checker checker(root, public_key);
    checker.check_pubkey_file();
    for (const auto& [path, launcher] : checker.find_envelopes()) {
        checker.check_envelope(path, launcher);
    }
    checker.check_contents(show_progress);
    // report() is callable only on an rvalue, as it moves the defects out of the checker.
    return std::move(checker).report();
}

} // namespace brimvale::dist
