#include "publish.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compressed.hpp"
#include "core/model/digest.hpp"
#include "core/model/envelope.hpp"
#include "core/model/error.hpp"
#include "core/model/settings.hpp"
#include "core/model/text.hpp"
#include "core/transfer/decompress.hpp"
#include "core/transfer/download.hpp"
#include "failure.hpp"
#include "history.hpp"
#include "keys.hpp"
#include "live.hpp"
#include "patches.hpp"
#include "progress.hpp"
#include "release_dir.hpp"
#include "storage.hpp"
#include "tree_lock.hpp"
#include "version_order.hpp"

namespace brimvale::dist {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t notes_limit = std::size_t{1} << 20;
constexpr std::size_t pubkey_limit = 4096;

// "scheme://host[...]" for http or https, with nothing that would change what the file and
// patch names appended to it mean (a query, a fragment, white space or control characters).
std::string normalise_base_url(std::string url, std::string_view option) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    if (!is_base_url(url)) {
        throw Failure("the " + std::string(option) + " " + printable(url) +
                      " is not an absolute http or https URL without query or fragment");
    }
    return url;
}

void require_utf8(std::string_view option, std::string_view value) {
    if (!is_valid_utf8(value)) {
        throw Failure("the value of " + std::string(option) + " is not valid UTF-8");
    }
}

struct Checked {
    /// Empty for a rollback that keeps the live release's.
    std::string base_url;
    std::optional<std::vector<std::string>> mirrors;
};

Checked check_options(const PublishOptions& options) {
    const Target& target = options.target;
    if (!target.launcher) {
        if (!is_valid_folder_name(target.channel)) {
            throw Failure("invalid channel name " + printable(target.channel) +
                          ": it must be one folder name (not empty, \".\" or \"..\", and "
                          "without \"/\", \"\\\", \":\" or NUL)");
        }
        if (target.channel == "launcher") {
            throw Failure("the channel name launcher is taken by the launcher's own release "
                          "history; use publish-launcher to publish the launcher");
        }
    }
    if (options.version.empty()) {
        throw Failure("the version must not be empty");
    }
    if (options.release_id && !is_valid_folder_name(*options.release_id)) {
        throw Failure("the release id " + printable(*options.release_id) +
                      " cannot be a file name (not empty, \".\" or \"..\", and without \"/\", "
                      "\"\\\", \":\" or NUL); give one with --release-id");
    }
    if (!options.release_id && options.mode == Mode::publish &&
        !is_valid_folder_name(options.version)) {
        throw Failure("the release id " + printable(options.version) +
                      " cannot be a file name (not empty, \".\" or \"..\", and without \"/\", "
                      "\"\\\", \":\" or NUL); give one with --release-id");
    }
    if (options.sequence && *options.sequence > max_sequence) {
        throw Failure("the sequence " + std::to_string(*options.sequence) + " is above 2^63 (" +
                      std::to_string(max_sequence) +
                      "); keep sequences at most that, so every later release has room above it");
    }
    require_utf8("--channel", target.channel);
    require_utf8("--version", options.version);
    require_utf8("--release-id", options.release_id.value_or(""));
    require_utf8("--product", options.product);
    require_utf8("--entry-point", options.entry_point);
    require_utf8("--min-launcher", options.min_launcher);
    require_utf8("--notes-url", options.notes_url);

    Checked checked;
    if (!options.base_url.empty() || options.mode != Mode::rollback) {
        checked.base_url = normalise_base_url(options.base_url, "base URL");
    }
    if (options.mirrors) {
        // In the order given, each once, and never the base URL itself.
        std::vector<std::string> mirrors;
        for (const auto& given : *options.mirrors) {
            const std::string url = normalise_base_url(given, "mirror");
            if (url != checked.base_url &&
                std::find(mirrors.begin(), mirrors.end(), url) == mirrors.end()) {
                mirrors.push_back(url);
            }
        }
        checked.mirrors = std::move(mirrors);
    }
    return checked;
}

// A tree is published for one key: launchers trust exactly one. A publish with another key
// would make every launcher refuse the release, so it is stopped before anything is written.
void check_tree_key(const fs::path& root, const SecretKey& key, const fs::path& secret_file) {
    const std::optional<std::string> published =
        read_small_file(tree::pubkey_file(root), pubkey_limit);
    if (!published) {
        return;
    }
    const std::string text = trim_unicode_space(*published);
    if (text != key.public_text()) {
        throw Failure("the secret key " + display_text(secret_file) +
                      " belongs to the public key " + key.public_text() + ", but " +
                      display_text(root) + " is published for the public key " + printable(text) +
                      " that launchers trust; publishing with this key would make them refuse "
                      "the release");
    }
}

std::string read_notes(const std::optional<fs::path>& file) {
    if (!file) {
        return {};
    }
    std::optional<std::string> notes = read_small_file(*file, notes_limit);
    if (!notes) {
        throw Failure("the notes file " + display_text(*file) + " does not exist");
    }
    if (!is_valid_utf8(*notes)) {
        throw Failure("the notes file " + display_text(*file) + " is not valid UTF-8");
    }
    return std::move(*notes);
}

// The release's files with their digests, hashed from the release directory; `sources` learns
// where each content can be read.
std::vector<ManifestFile> hash_release(const std::vector<ReleaseFile>& release,
                                       const std::string& entry_point, bool show_progress,
                                       std::map<std::string, fs::path>& sources) {
    std::uint64_t total = 0;
    for (const auto& file : release) {
        total += file.size;
    }
    Progress progress("hashing", total, show_progress);
    std::vector<ManifestFile> entries;
    entries.reserve(release.size());
    for (const auto& file : release) {
        const std::string sha256 = hash_file(file.source);
        sources.emplace(sha256, file.source);
        entries.push_back(
            {file.path, file.size, sha256, "", file.executable || file.path == entry_point});
        progress.advance(file.size);
    }
    return entries;
}

// How two releases' contents differ, in words; empty when they are the same release to a
// player (the same files, program, notes and product).
std::vector<std::string> content_differences(const Manifest& a, const Manifest& b) {
    std::vector<std::string> out;
    std::map<std::string, const ManifestFile*> files;
    for (const auto& file : a.files) {
        files.emplace(file.path, &file);
    }
    std::size_t differing = 0;
    for (const auto& file : b.files) {
        const auto it = files.find(file.path);
        if (it == files.end()) {
            ++differing;
            continue;
        }
        if (it->second->sha256 != file.sha256 || it->second->size != file.size ||
            it->second->exec != file.exec) {
            ++differing;
        }
        files.erase(it);
    }
    differing += files.size();
    if (differing > 0) {
        out.push_back(std::to_string(differing) +
                      (differing == 1 ? " file differs" : " files differ"));
    }
    const auto field = [&](const std::string& x, const std::string& y, const char* name) {
        if (x != y) {
            out.push_back(std::string("the ") + name + " differ" +
                          (std::string_view(name).ends_with('s') ? "" : "s"));
        }
    };
    field(a.entry_point, b.entry_point, "entry point");
    field(a.notes, b.notes, "notes");
    field(a.notes_url, b.notes_url, "notes URL");
    field(a.min_launcher, b.min_launcher, "minimum launcher");
    field(a.product, b.product, "product");
    return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) {
            out += separator;
        }
        out += part;
    }
    return out;
}

std::string repair_hint(const fs::path& root, const SecretKey& key) {
    return "; nothing was published. brimvale-dist repair-history --root " + display_text(root) +
           " --public-key " + key.public_text() +
           " rebuilds the history from the signed manifests in the tree";
}

// Whether files/ holds `sha256` as it should; throws LauncherError when it cannot be read.
bool stored_intact(const fs::path& stored, const ManifestFile& file) {
    const std::optional<std::uint64_t> size = regular_file_size(stored);
    return size && *size == file.size && hash_file(stored) == file.sha256;
}

// Every stored content the manifest names is checked by digest before it is reused. A missing
// one is stored from its source; a damaged one written again from it. Without a source (a
// rollback), a missing or damaged content stops the run.
void store_files(const fs::path& root, const std::vector<ManifestFile>& files,
                 const std::map<std::string, fs::path>& sources, bool dry_run, bool show_progress,
                 const std::string& rollback_version, PublishResult& result) {
    std::map<std::string, const ManifestFile*> unique;
    std::uint64_t total = 0;
    for (const auto& file : files) {
        if (unique.emplace(file.sha256, &file).second) {
            total += file.size;
        }
    }
    Progress progress("storing", total, show_progress);
    for (const auto& [sha256, file] : unique) {
        const fs::path stored = tree::files_dir(root) / sha256;
        const bool present = regular_file_size(stored).has_value();
        if (present && stored_intact(stored, *file)) {
            progress.advance(file->size);
            continue;
        }
        const auto source = sources.find(sha256);
        if (source == sources.end()) {
            throw Failure("cannot roll back to " + printable(rollback_version) + ": " +
                          display_text(stored) + " (" + printable(file->path) + ") is " +
                          (present ? "damaged" : "missing") +
                          "; put its content back under that name, or publish a new version");
        }
        if (present) {
            ++result.repaired_files;
        } else {
            ++result.new_files;
            result.new_file_bytes += file->size;
        }
        if (!dry_run) {
            // What is stored is hashed as it is copied, so a file that changes under the
            // publisher can never be stored under another content's name.
            if (copy_file_hashed(source->second, stored) != sha256) {
                throw Failure(display_text(source->second) +
                              " changed while it was being published");
            }
        }
        progress.advance(file->size);
    }
}

// Whether the stored copy `stored` decompresses to `file`'s content under the launcher's own
// bounds; throws LauncherError when it cannot be read.
bool compressed_copy_sound(const fs::path& stored, const ManifestFile& file) {
    try {
        check_compressed_file(stored, file);
        return true;
    } catch (const LauncherError& e) {
        if (e.kind() == ErrorKind::Io) {
            throw;
        }
        return false;
    }
}

// Compressed copies are made on both cores, like patches: files up to this size one per thread,
// two at a time (zstd's own workers split a frame only into jobs of several windows), larger ones
// one after another with two workers.
constexpr int compress_threads = 2;
constexpr std::uint64_t concurrent_compress_limit = std::uint64_t{256} << 20;

struct CompressJob {
    const ManifestFile* file = nullptr;
    fs::path source;
    bool present = false;
    std::optional<CompressedCopy> copy;
    std::exception_ptr failure;
};

// Gives every file whose content compresses by at least 5% a compressed copy in files/ and the
// record that names it. A stored copy is used again only when it decompresses to its content
// (which the launcher's own decompressor checks); anything else under its name is made afresh.
void store_compressed(const fs::path& root, std::vector<ManifestFile>& files,
                      const std::map<std::string, fs::path>& sources, const std::string& base_url,
                      bool dry_run, bool show_progress, PublishResult& result) {
    std::map<std::string, const ManifestFile*> unique;
    std::uint64_t total = 0;
    for (const auto& file : files) {
        // An empty file has nothing to save.
        if (file.size > 0 && unique.emplace(file.sha256, &file).second) {
            total += file.size;
        }
    }
    Progress progress("compressing", total, show_progress && !unique.empty());
    std::map<std::string, CompressedCopy> copies;
    std::vector<CompressJob> jobs;
    for (const auto& [sha256, file] : unique) {
        const fs::path stored = tree::files_dir(root) / compressed_name(sha256);
        const std::optional<std::uint64_t> size = regular_file_size(stored);
        if (size && worth_compressing(*size, file->size) && compressed_copy_sound(stored, *file)) {
            copies.emplace(sha256, CompressedCopy{*size, hash_file(stored)});
            progress.advance(file->size);
            continue;
        }
        jobs.push_back({file, sources.at(sha256), size.has_value(), std::nullopt, nullptr});
    }

    std::atomic<bool> failed{false};
    const auto make = [&](CompressJob& job, int workers) {
        if (failed) {
            return;
        }
        try {
            const fs::path target = tree::files_dir(root) / compressed_name(job.file->sha256);
            job.copy = compress_file(
                job.source, *job.file, dry_run ? std::nullopt : std::optional(target),
                compression_level, workers, [&](std::uint64_t n) { progress.advance(n); });
        } catch (...) {
            job.failure = std::current_exception();
            failed = true;
        }
    };
    std::atomic<std::size_t> next{0};
    const auto take_small_files = [&] {
        for (std::size_t i = next++; i < jobs.size(); i = next++) {
            if (jobs[i].file->size <= concurrent_compress_limit) {
                make(jobs[i], 0);
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (int t = 1; t < compress_threads; ++t) {
            helpers.emplace_back(take_small_files);
        }
        take_small_files();
    }
    for (auto& job : jobs) {
        if (job.file->size > concurrent_compress_limit) {
            make(job, compress_threads);
        }
    }
    for (auto& job : jobs) {
        if (job.failure) {
            std::rethrow_exception(job.failure);
        }
        if (!job.copy) {
            // Not worth keeping: a copy already under the name stays unreferenced.
            continue;
        }
        if (job.present) {
            ++result.repaired_compressed;
        } else {
            ++result.new_compressed;
            result.new_compressed_bytes += job.copy->size;
        }
        copies.emplace(job.file->sha256, std::move(*job.copy));
    }
    for (auto& file : files) {
        if (const auto copy = copies.find(file.sha256); copy != copies.end()) {
            file.compressed =
                CompressedForm{std::string(zstd_algorithm), copy->second.size, copy->second.sha256,
                               tree::compressed_url(base_url, file.sha256)};
        }
    }
}

struct PatchJob {
    std::uint64_t from_size = 0;
    std::uint64_t to_size = 0;
    std::set<std::string> paths;
};

using PatchJobs = std::map<std::pair<std::string, std::string>, PatchJob>;

// Every (old content, new content) pair of a path that changed since one of the newest earlier
// releases.
PatchJobs plan_patches(const std::vector<ManifestFile>& files,
                       const std::vector<const Manifest*>& sources, std::size_t depth) {
    PatchJobs jobs;
    const std::size_t releases = std::min(depth, sources.size());
    for (std::size_t i = 0; i < releases; ++i) {
        std::unordered_map<std::string, const ManifestFile*> old_files;
        for (const auto& old : sources[i]->files) {
            old_files.emplace(old.path, &old);
        }
        for (const auto& file : files) {
            const auto old = old_files.find(file.path);
            if (old == old_files.end() || old->second->sha256 == file.sha256 ||
                !tree::is_digest(old->second->sha256) || file.size > max_patched_file_size ||
                old->second->size > max_patched_file_size) {
                continue;
            }
            PatchJob& job = jobs[{old->second->sha256, file.sha256}];
            job.from_size = old->second->size;
            job.to_size = file.size;
            job.paths.insert(file.path);
        }
    }
    return jobs;
}

struct MadePatch {
    PatchFile file;
    bool is_new = false;
    bool repaired = false;
    // A patch published by an earlier run keeps its format, whichever it is.
    std::string algorithm = std::string(patch_algorithm);
};

struct PatchContext {
    fs::path root;
    /// Where each new content can be read: the release directory, or files/ for a rollback.
    const std::map<std::string, fs::path>* sources = nullptr;
    /// Patch files of the tree with the digest a release recorded for them.
    const std::set<std::pair<std::string, std::string>>* recorded = nullptr;
    bool dry_run = false;
    /// Whether new patches of executables go through the code transform.
    bool code_transform = true;
};

std::optional<MadePatch> ensure_patch(const PatchContext& context, const std::string& from,
                                      const std::string& to, const PatchJob& job, int workers,
                                      Progress& progress, std::vector<std::string>& warnings) {
    const fs::path old_path = tree::files_dir(context.root) / from;
    const std::string name = tree::patch_name(from, to);
    const fs::path target = tree::patches_dir(context.root) / name;
    const auto skip = [&](std::string why) -> std::optional<MadePatch> {
        warnings.push_back("no patch for " + printable(*job.paths.begin()) + " from " + from +
                           ": " + why);
        progress.advance(job.to_size);
        return std::nullopt;
    };

    // A patch already in the tree is used again only when a release recorded it with exactly
    // this digest: it was proven when it was made. Anything else there (damaged, or put there
    // by hand) is made afresh and replaced.
    bool replacing = false;
    if (const auto size = regular_file_size(target)) {
        replacing = true;
        if (worth_keeping(*size, job.to_size)) {
            const MappedFile existing = MappedFile::open(target);
            const std::string sha256 = sha256_hex(existing.bytes());
            if (context.recorded->contains({name, sha256})) {
                progress.advance(job.to_size);
                return MadePatch{
                    {*size, sha256}, false, false, std::string(algorithm_of(existing.bytes()))};
            }
        }
    }

    if (regular_file_size(old_path) != job.from_size) {
        return skip(display_text(old_path) + " is missing or has the wrong size");
    }
    const MappedFile old_file = MappedFile::open(old_path);
    // A patch made from damaged old content would fail on every player's machine.
    if (sha256_hex(old_file.bytes()) != from) {
        return skip(display_text(old_path) + " does not hold the content its name says");
    }
    const MappedFile new_file = MappedFile::open(context.sources->at(to));
    std::optional<std::string> made =
        make_patch(old_file.bytes(), new_file.bytes(), to, display_text(target), workers,
                   context.code_transform, [&](std::uint64_t n) { progress.advance(n); });
    if (!made) {
        return std::nullopt;
    }
    if (!context.dry_run) {
        PendingFile out = PendingFile::create(target);
        out.write(*made);
        out.commit();
    }
    return MadePatch{{made->size(), sha256_hex(*made)}, !replacing, replacing};
}

// Patches are made on both cores. zstd's own workers split a frame only into jobs several windows
// long, so for a file of typical size they leave a core idle: pairs up to this size (old and new
// together) are made two at a time, each on one thread. Larger pairs, which zstd does split and
// which need memory in proportion to their window, are made one after another with two workers.
constexpr int patch_threads = 2;
constexpr std::uint64_t concurrent_pair_limit = std::uint64_t{1} << 30;

struct PatchOutcome {
    std::optional<MadePatch> made;
    std::vector<std::string> warnings;
    std::exception_ptr failure;
};

std::map<std::string, std::vector<ManifestPatch>>
make_patches(const PatchContext& context, const PatchJobs& jobs, const std::string& base_url,
             bool show_progress, PublishResult& result) {
    std::uint64_t total = 0;
    std::vector<const PatchJobs::value_type*> ordered;
    for (const auto& entry : jobs) {
        total += entry.second.to_size;
        ordered.push_back(&entry);
    }
    Progress progress("diffing", total, show_progress && !jobs.empty());
    std::vector<PatchOutcome> outcomes(ordered.size());
    // After a failure no further pair is started: the publication fails with it anyway.
    std::atomic<bool> failed{false};
    const auto make = [&](std::size_t i, int workers) {
        if (failed) {
            return;
        }
        const auto& [pair, job] = *ordered[i];
        try {
            outcomes[i].made = ensure_patch(context, pair.first, pair.second, job, workers,
                                            progress, outcomes[i].warnings);
        } catch (...) {
            outcomes[i].failure = std::current_exception();
            failed = true;
        }
    };
    const auto is_large = [&](std::size_t i) {
        const PatchJob& job = ordered[i]->second;
        return job.from_size + job.to_size > concurrent_pair_limit;
    };

    std::atomic<std::size_t> next{0};
    const auto take_small_pairs = [&] {
        for (std::size_t i = next++; i < ordered.size(); i = next++) {
            if (!is_large(i)) {
                make(i, 0);
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (int t = 1; t < patch_threads; ++t) {
            helpers.emplace_back(take_small_pairs);
        }
        take_small_pairs();
    }
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        if (is_large(i)) {
            make(i, patch_threads);
        }
    }

    // Results in the order of the pairs, whichever thread finished first.
    std::map<std::string, std::vector<ManifestPatch>> patches;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        PatchOutcome& outcome = outcomes[i];
        if (outcome.failure) {
            std::rethrow_exception(outcome.failure);
        }
        result.warnings.insert(result.warnings.end(), outcome.warnings.begin(),
                               outcome.warnings.end());
        if (!outcome.made) {
            continue;
        }
        const auto& [from, to] = ordered[i]->first;
        if (outcome.made->is_new) {
            ++result.new_patches;
            result.new_patch_bytes += outcome.made->file.size;
        }
        result.repaired_patches += outcome.made->repaired ? 1 : 0;
        result.patch_bytes_saved += (ordered[i]->second.to_size - outcome.made->file.size) *
                                    ordered[i]->second.paths.size();
        for (const auto& path : ordered[i]->second.paths) {
            patches[path].push_back({path, from, to, outcome.made->file.size,
                                     outcome.made->file.sha256, tree::patch_url(base_url, from, to),
                                     outcome.made->algorithm});
        }
    }
    return patches;
}

Envelope sign(const Manifest& manifest, const SecretKey& key) {
    const std::string bytes = to_json(manifest).dump();
    Envelope envelope{"ed25519", key.public_text(), encode_base64(bytes),
                      encode_base64(key.sign(bytes))};
    // The launcher's own gate, run before anything is published: what it would refuse or read
    // differently never reaches a client.
    try {
        if (verify_envelope(envelope, key.public_text()) != manifest) {
            throw Failure("the signed manifest does not read back as written");
        }
    } catch (const LauncherError& e) {
        throw Failure("the signed manifest does not verify: " + e.display());
    }
    return envelope;
}

// What the run will do, decided against the history before anything is stored: which release
// goes out, under which release id, or a refusal.
struct Decision {
    Outcome outcome = Outcome::published;
    std::string release_id;
    /// A rollback's release.
    const ReleaseRecord* rollback_to = nullptr;
};

// The checks of a new version, or of --replace, against the channel's history. Returns the
// outcome; `unchanged` when the live release already is exactly this.
Decision decide_publish(const PublishOptions& options, const History& history,
                        const Manifest& candidate, bool delivery_changed) {
    const std::string what = target_text(options.target);
    const std::string version = printable(options.version);
    const ReleaseRecord* live = history.newest();
    const ReleaseRecord* same_version = nullptr;
    for (const auto& record : history.releases) {
        if (record.manifest.version == options.version) {
            same_version = &record;
            break;
        }
    }
    Decision decision;
    std::vector<std::string> differences;
    if (same_version != nullptr) {
        differences = content_differences(same_version->manifest, candidate);
    }

    if (options.mode == Mode::replace) {
        if (live == nullptr) {
            throw Failure("--replace changes the live release, but " + what + " has none");
        }
        if (live->manifest.version != options.version) {
            throw Failure("--replace changes the live release " +
                          printable(live->manifest.version) + " of " + what + ", not " + version +
                          "; publish " + version + " without --replace");
        }
        decision.release_id = options.release_id.value_or(live->manifest.release_id);
        if (decision.release_id != live->manifest.release_id) {
            throw Failure("--replace keeps the live release id " +
                          printable(live->manifest.release_id) + "; leave --release-id out");
        }
        decision.outcome = !differences.empty() ? Outcome::replaced
                           : delivery_changed   ? Outcome::resigned
                                                : Outcome::unchanged;
        return decision;
    }

    if (same_version != nullptr && !differences.empty()) {
        throw Failure("version " + version + " is already published on " + what +
                      " with other content (" + joined(differences, ", ") +
                      "); publish it as a new version" +
                      (same_version == live
                           ? ", or give --replace to change the live release for every player"
                           : ""));
    }
    decision.release_id = options.release_id.value_or(
        same_version ? same_version->manifest.release_id : options.version);
    if (same_version != nullptr && same_version == live) {
        decision.outcome = delivery_changed ? Outcome::resigned : Outcome::unchanged;
    } else if (live != nullptr && compare_versions(options.version, live->manifest.version) <= 0) {
        throw Failure("version " + version + " does not sort above the live version " +
                      printable(live->manifest.version) + " of " + what +
                      "; every player would be moved to it. Publish a higher version" +
                      (same_version != nullptr ? ", or brimvale-dist rollback --to " + version +
                                                     " to put the earlier release back on purpose"
                                               : ""));
    }
    for (const auto& record : history.releases) {
        if (record.manifest.release_id == decision.release_id &&
            record.manifest.version != options.version) {
            throw Failure("the release id " + printable(decision.release_id) +
                          " already names version " + printable(record.manifest.version) + " of " +
                          what + "; give this release another --release-id");
        }
    }
    return decision;
}

Decision decide_rollback(const PublishOptions& options, const History& history) {
    const std::string what = target_text(options.target);
    const ReleaseRecord* live = history.newest();
    if (live == nullptr) {
        throw Failure(what + " has no releases to roll back");
    }
    Decision decision;
    decision.outcome = Outcome::rolled_back;
    std::vector<std::string> versions;
    for (const auto& record : history.releases) {
        if (record.manifest.version == options.version && decision.rollback_to == nullptr) {
            decision.rollback_to = &record;
        }
        versions.push_back(printable(record.manifest.version));
    }
    if (decision.rollback_to == nullptr) {
        std::reverse(versions.begin(), versions.end());
        throw Failure(what + " has no release " + printable(options.version) +
                      " to roll back to; its history holds " + joined(versions, ", "));
    }
    if (decision.rollback_to == live) {
        throw Failure(printable(options.version) + " is already the live release of " + what);
    }
    decision.release_id = decision.rollback_to->manifest.release_id;
    return decision;
}

std::chrono::sys_seconds now_seconds() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

} // namespace

std::optional<std::chrono::seconds> parse_duration(std::string_view text) {
    if (text.size() < 2) {
        return std::nullopt;
    }
    std::uint64_t count = 0;
    for (const char c : text.substr(0, text.size() - 1)) {
        if (c < '0' || c > '9' || count > 1'000'000'000) {
            return std::nullopt;
        }
        count = count * 10 + static_cast<std::uint64_t>(c - '0');
    }
    std::uint64_t unit = 0;
    switch (text.back()) {
    case 's':
        unit = 1;
        break;
    case 'm':
        unit = 60;
        break;
    case 'h':
        unit = 3600;
        break;
    case 'd':
        unit = 86400;
        break;
    case 'w':
        unit = 7 * 86400;
        break;
    default:
        return std::nullopt;
    }
    // Zero would publish a release that is expired at once; beyond a century is a typing error.
    if (count == 0 || count * unit > std::uint64_t{100} * 366 * 86400) {
        return std::nullopt;
    }
    return std::chrono::seconds(static_cast<std::int64_t>(count * unit));
}

PublishResult publish(const PublishOptions& options, bool show_progress) {
    const Checked checked = check_options(options);
    const fs::path& root = options.root;
    const Target& target = options.target;
    const SecretKey key = SecretKey::load(options.secret_key);

    std::vector<ReleaseFile> release;
    std::string notes;
    if (options.mode != Mode::rollback) {
        release = scan_release(options.release_dir);
        if (!options.entry_point.empty() &&
            std::none_of(release.begin(), release.end(),
                         [&](const ReleaseFile& f) { return f.path == options.entry_point; })) {
            throw Failure("the entry point " + printable(options.entry_point) +
                          " is not a file of " + display_text(options.release_dir));
        }
        notes = read_notes(options.notes_file);
    }

    // Everything from here on reads and writes the tree as one publish: another waits. A dry
    // run of a tree that does not exist yet has nothing to protect and creates nothing.
    std::error_code ec;
    std::optional<TreeLock> lock;
    if (!options.dry_run || fs::exists(root, ec)) {
        lock = TreeLock::acquire(root, options.wait);
    }
    check_tree_key(root, key, options.secret_key);

    History history;
    try {
        history = load_history(root, target, true);
    } catch (const UnreadableRecord& e) {
        throw Failure(e.what() + repair_hint(root, key));
    }
    const LiveRelease live = read_live_release(root, target, key.public_text());
    if (const auto problem = unrecorded_live_release(root, target, live, history)) {
        throw Failure(*problem + repair_hint(root, key));
    }
    PublishResult result;
    if (live.warning) {
        result.warnings.push_back(*live.warning + "; no launcher accepts it" +
                                  (options.dry_run ? "" : ", and this publish replaces it"));
    }
    if (const ReleaseRecord* newest = history.newest()) {
        result.previous = newest->manifest;
    }
    std::uint64_t floor = history.highest_sequence();
    if (live.manifest && live.manifest->sequence) {
        floor = std::max(floor, *live.manifest->sequence);
    }
    if (options.sequence && *options.sequence <= floor) {
        throw Failure("the sequence " + std::to_string(*options.sequence) + " is not above " +
                      std::to_string(floor) + ", the highest " + target_text(target) +
                      " has published (" + display_text(tree::history_dir(root, target)) +
                      "); launchers that accepted that release would refuse this one");
    }
    if (!options.sequence && floor >= max_sequence) {
        throw Failure("the next sequence of " + target_text(target) + " would pass 2^63 (" +
                      std::to_string(max_sequence) + "); the history holds " +
                      std::to_string(floor));
    }

    // The release's content, and where each of its contents can be read.
    Manifest& manifest = result.manifest;
    std::map<std::string, fs::path> sources;
    Decision decision;
    std::vector<const Manifest*> patch_sources;
    if (options.mode == Mode::rollback) {
        decision = decide_rollback(options, history);
        manifest = decision.rollback_to->manifest;
        manifest.patches.clear();
        for (const auto& file : manifest.files) {
            sources.emplace(file.sha256, tree::files_dir(root) / file.sha256);
        }
    } else {
        manifest.product = options.product;
        manifest.version = options.version;
        manifest.entry_point = options.entry_point;
        manifest.min_launcher = options.min_launcher;
        manifest.notes = notes;
        manifest.notes_url = options.notes_url;
        manifest.files = hash_release(release, options.entry_point, show_progress, sources);
    }
    // Where the files are served: as given, else (a rollback) where the live release is.
    std::string base_url = checked.base_url;
    if (base_url.empty() && result.previous) {
        base_url = tree::base_url_of(*result.previous);
    }
    if (base_url.empty()) {
        throw Failure("give --base-url: the live release of " + target_text(target) +
                      " names no base URL to keep");
    }
    std::optional<std::vector<std::string>> mirrors = checked.mirrors;
    if (!mirrors && options.mode == Mode::rollback && result.previous) {
        mirrors = result.previous->mirrors;
    }
    if (options.mode != Mode::rollback) {
        // A live manifest that is missing or does not verify is signed again even when its
        // release has not changed.
        const bool delivery_changed =
            options.expires_in || options.sequence || !result.previous || !live.manifest ||
            tree::base_url_of(*result.previous) != base_url ||
            result.previous->mirrors.value_or(std::vector<std::string>()) !=
                mirrors.value_or(std::vector<std::string>());
        decision = decide_publish(options, history, manifest, delivery_changed);
    }
    result.outcome = decision.outcome;
    result.dry_run = options.dry_run;
    if (decision.outcome == Outcome::unchanged) {
        result.manifest = *result.previous;
        return result;
    }
    // What the live release promised players that this one would not, unless asked again.
    if (result.previous && options.mode != Mode::rollback) {
        if (!mirrors && result.previous->mirrors && !result.previous->mirrors->empty()) {
            result.warnings.push_back("the live release lists the mirrors " +
                                      printable(joined(*result.previous->mirrors, ", ")) +
                                      "; this one lists none (give --mirror again to keep them)");
        }
        if (!options.expires_in && result.previous->expires) {
            result.warnings.push_back("the live release expires on " +
                                      printable(*result.previous->expires) +
                                      "; this one has no expiry (give --expires-in to keep one)");
        }
    }
    // Patches come from the newest earlier releases; the release replaced by --replace is one
    // of them, since players hold it.
    if (decision.outcome == Outcome::replaced) {
        patch_sources.push_back(&history.newest()->manifest);
    }
    for (const auto& record : history.releases) {
        if (record.manifest.release_id != decision.release_id) {
            patch_sources.push_back(&record.manifest);
        }
    }

    // The signed identity of the release.
    const std::chrono::sys_seconds released = options.released_at.value_or(now_seconds());
    manifest.schema = SUPPORTED_SCHEMA;
    manifest.channel = target.channel;
    manifest.release_id = decision.release_id;
    manifest.released_at = format_rfc3339_utc(released);
    manifest.kind = target.launcher ? "launcher" : "client";
    manifest.sequence = options.sequence.value_or(floor + 1);
    manifest.mirrors = mirrors;
    manifest.expires.reset();
    std::optional<std::chrono::seconds> valid_for = options.expires_in;
    if (!valid_for && options.mode == Mode::rollback && result.previous &&
        result.previous->expires) {
        // A rollback keeps the span the live release was trusted for.
        const auto from = parse_rfc3339(result.previous->released_at);
        const auto until = parse_rfc3339(*result.previous->expires);
        if (from && until && *until > *from) {
            valid_for = *until - *from;
        }
    }
    if (valid_for) {
        const std::chrono::sys_seconds expires = released + *valid_for;
        if (expires <= now_seconds()) {
            throw Failure("the release would expire on " + format_rfc3339_utc(expires) +
                          ", which has passed; give a later --released-at or a longer "
                          "--expires-in");
        }
        manifest.expires = format_rfc3339_utc(expires);
    }
    manifest.total_size = 0;
    for (auto& file : manifest.files) {
        file.url = tree::file_url(base_url, file.sha256);
        // Made again below from what files/ holds now (a rollback's records name the copies of
        // their own time, and perhaps another base URL).
        file.compressed.reset();
        manifest.total_size += file.size;
    }

    // Every check has passed: from here on the run writes (unless it is a dry run).
    if (!options.dry_run) {
        for (const auto& dir :
             {tree::files_dir(root), tree::patches_dir(root), tree::history_dir(root, target),
              tree::envelope_file(root, target).parent_path()}) {
            make_directories(dir);
        }
    }
    // A rollback has no release directory: its contents must be in files/ as they were.
    const std::map<std::string, fs::path> no_sources;
    store_files(root, manifest.files, options.mode == Mode::rollback ? no_sources : sources,
                options.dry_run, show_progress, options.version, result);
    if (options.compress) {
        // Copies are made from the release's files, or for a rollback from files/, whose
        // contents store_files has just checked.
        store_compressed(root, manifest.files, sources, base_url, options.dry_run, show_progress,
                         result);
    }
    const auto recorded = recorded_patches(root);
    const PatchContext context{root, &sources, &recorded, options.dry_run, options.code_transform};
    manifest.patches =
        make_patches(context, plan_patches(manifest.files, patch_sources, options.patch_history),
                     base_url, show_progress, result);
    const Envelope envelope = sign(manifest, key);
    if (options.dry_run) {
        return result;
    }

    // Everything the envelope refers to is on disk before the envelope: a client that fetches
    // the new manifest finds every file and patch it names.
    const fs::path envelope_file = tree::envelope_file(root, target);
    sync_directory(tree::files_dir(root));
    sync_directory(tree::patches_dir(root));
    ReleaseRecord record{*manifest.sequence, manifest, std::nullopt, {}};
    if (decision.outcome == Outcome::rolled_back) {
        record.rollback_from = result.previous->version;
    }
    write_file_atomically(record_file(root, target, decision.release_id), record_json(record));
    sync_directory(tree::history_dir(root, target));
    write_file_atomically(tree::pubkey_file(root), key.public_text() + "\n");
    write_file_atomically(envelope_file, to_json(envelope).dump());
    sync_directory(envelope_file.parent_path());
    return result;
}

} // namespace brimvale::dist
