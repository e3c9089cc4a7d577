#include "publish.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/model/digest.hpp"
#include "core/model/envelope.hpp"
#include "core/model/error.hpp"
#include "core/model/settings.hpp"
#include "core/model/text.hpp"
#include "core/transfer/download.hpp"
#include "failure.hpp"
#include "history.hpp"
#include "keys.hpp"
#include "patches.hpp"
#include "progress.hpp"
#include "release_dir.hpp"
#include "storage.hpp"

namespace brimvale::dist {

namespace {

constexpr std::size_t notes_limit = std::size_t{1} << 20;
constexpr std::size_t pubkey_limit = 4096;

// "scheme://host[...]" for http or https, with nothing that would change what the file and
// patch names appended to it mean (a query, a fragment, white space or control characters).
std::string normalise_base_url(std::string url) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    std::string lower = url;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    std::size_t host = 0;
    if (lower.starts_with("https://")) {
        host = 8;
    } else if (lower.starts_with("http://")) {
        host = 7;
    }
    const bool clean = std::none_of(url.begin(), url.end(), [](unsigned char c) {
        return c <= 0x20 || c == 0x7f || c == '?' || c == '#' || c == '\\';
    });
    if (host == 0 || url.size() == host || url[host] == '/' || !clean || !is_valid_utf8(url)) {
        throw Failure("the base URL " + to_utf8_lossy(url) +
                      " is not an absolute http or https URL without query or fragment");
    }
    return url;
}

std::string utc_now_rfc3339() {
    // The calendar of <chrono>, the same on every system, rather than the C library's gmtime.
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date(day);
    const hh_mm_ss time(now - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

void require_utf8(std::string_view option, std::string_view value) {
    if (!is_valid_utf8(value)) {
        throw Failure("the value of " + std::string(option) + " is not valid UTF-8");
    }
}

struct Checked {
    std::string release_id;
    std::string base_url;
};

Checked check_options(const PublishOptions& options) {
    const Target& target = options.target;
    if (!target.launcher) {
        if (!is_valid_folder_name(target.channel)) {
            throw Failure("invalid channel name " + to_utf8_lossy(target.channel) +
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
    const std::string release_id = options.release_id.value_or(options.version);
    if (!is_valid_folder_name(release_id)) {
        throw Failure("the release id " + to_utf8_lossy(release_id) +
                      " cannot be a file name (not empty, \".\" or \"..\", and without \"/\", "
                      "\"\\\", \":\" or NUL); give one with --release-id");
    }
    require_utf8("--channel", target.channel);
    require_utf8("--version", options.version);
    require_utf8("--release-id", release_id);
    require_utf8("--product", options.product);
    require_utf8("--entry-point", options.entry_point);
    require_utf8("--min-launcher", options.min_launcher);
    require_utf8("--notes-url", options.notes_url);
    return {release_id, normalise_base_url(options.base_url)};
}

// A tree is published for one key: launchers trust exactly one. A publish with another key
// would make every launcher refuse the release, so it is stopped before anything is written.
void check_tree_key(const std::filesystem::path& root, const SecretKey& key,
                    const std::filesystem::path& secret_file) {
    const std::optional<std::string> published =
        read_small_file(tree::pubkey_file(root), pubkey_limit);
    if (!published) {
        return;
    }
    const std::string text = trim_unicode_space(*published);
    if (text != key.public_text()) {
        throw Failure("the secret key " + display_text(secret_file) +
                      " belongs to the public key " + key.public_text() + ", but " +
                      display_text(root) + " is published for the public key " +
                      to_utf8_lossy(text) +
                      " that launchers trust; publishing with this key would make them refuse "
                      "the release");
    }
}

std::string read_notes(const std::optional<std::filesystem::path>& file) {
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

// Hashes every file and stores content that files/ does not hold yet; returns the manifest's
// file entries.
std::vector<ManifestFile> store_files(const std::filesystem::path& root,
                                      const std::vector<ReleaseFile>& release,
                                      const Checked& checked, const std::string& entry_point,
                                      bool show_progress, std::size_t& new_files) {
    std::uint64_t total = 0;
    for (const auto& file : release) {
        total += file.size;
    }
    Progress progress("hashing", total, show_progress);
    std::vector<ManifestFile> entries;
    entries.reserve(release.size());
    for (const auto& file : release) {
        const std::string sha256 = hash_file(file.source);
        const std::filesystem::path stored = tree::files_dir(root) / sha256;
        if (regular_file_size(stored) != file.size) {
            // What is stored is hashed as it is copied, so a file that changes under the
            // publisher can never be stored under another content's name.
            const std::string copied = copy_file_hashed(file.source, stored);
            if (copied != sha256) {
                throw Failure(display_text(file.source) + " changed while it was being published");
            }
            ++new_files;
        }
        const std::optional<std::uint64_t> size = regular_file_size(stored);
        if (!size) {
            throw Failure("cannot read " + display_text(stored));
        }
        entries.push_back({file.path, *size, sha256, tree::file_url(checked.base_url, sha256),
                           file.executable || file.path == entry_point});
        progress.advance(file.size);
    }
    return entries;
}

struct PatchJob {
    std::uint64_t from_size = 0;
    std::uint64_t to_size = 0;
    std::set<std::string> paths;
};

using PatchJobs = std::map<std::pair<std::string, std::string>, PatchJob>;

// Every (old content, new content) pair of a path that changed since one of the newest earlier
// releases.
PatchJobs plan_patches(const std::vector<ManifestFile>& files, const History& history,
                       std::size_t depth) {
    PatchJobs jobs;
    const std::size_t releases = std::min(depth, history.releases.size());
    for (std::size_t i = 0; i < releases; ++i) {
        std::unordered_map<std::string, const ManifestFile*> old_files;
        for (const auto& old : history.releases[i].manifest.files) {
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
    // A patch published by an earlier run keeps its format, whichever it is.
    std::string algorithm = std::string(patch_algorithm);
};

std::optional<MadePatch> ensure_patch(const std::filesystem::path& root, const std::string& from,
                                      const std::string& to, const PatchJob& job, int workers,
                                      bool code_transform, Progress& progress,
                                      std::vector<std::string>& warnings) {
    const std::filesystem::path old_path = tree::files_dir(root) / from;
    const std::filesystem::path target = tree::patches_dir(root) / tree::patch_name(from, to);
    const auto skip = [&](std::string why) -> std::optional<MadePatch> {
        warnings.push_back("no patch for " + *job.paths.begin() + " from " + from + ": " + why);
        progress.advance(job.to_size);
        return std::nullopt;
    };
    if (regular_file_size(old_path) != job.from_size) {
        return skip(display_text(old_path) + " is missing or has the wrong size");
    }
    const MappedFile old_file = MappedFile::open(old_path);
    // A patch made from damaged old content would fail on every player's machine.
    if (sha256_hex(old_file.bytes()) != from) {
        return skip(display_text(old_path) + " does not hold the content its name says");
    }
    const MappedFile new_file = MappedFile::open(tree::files_dir(root) / to);

    // A patch already published for this pair (by an earlier run) is used again once it has
    // proven itself.
    if (const auto size = regular_file_size(target); size && worth_keeping(*size, job.to_size)) {
        try {
            const MappedFile existing = MappedFile::open(target);
            const PatchFile produced = patch_output(old_file.bytes(), existing.bytes());
            if (produced.size == job.to_size && produced.sha256 == to) {
                progress.advance(job.to_size);
                return MadePatch{{*size, sha256_hex(existing.bytes())},
                                 false,
                                 std::string(algorithm_of(existing.bytes()))};
            }
        } catch (const Failure&) {
            // Damaged: it is made afresh below and replaced.
        }
    }
    std::optional<PatchFile> made =
        make_patch(old_file.bytes(), new_file.bytes(), to, target, workers, code_transform,
                   [&](std::uint64_t n) { progress.advance(n); });
    if (!made) {
        return std::nullopt;
    }
    return MadePatch{std::move(*made), true};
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
make_patches(const std::filesystem::path& root, const PatchJobs& jobs, const Checked& checked,
             bool code_transform, bool show_progress, PublishResult& result) {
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
            outcomes[i].made = ensure_patch(root, pair.first, pair.second, job, workers,
                                            code_transform, progress, outcomes[i].warnings);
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
        result.new_patches += outcome.made->is_new ? 1 : 0;
        result.patch_bytes_saved += (ordered[i]->second.to_size - outcome.made->file.size) *
                                    ordered[i]->second.paths.size();
        for (const auto& path : ordered[i]->second.paths) {
            patches[path].push_back(
                {path, from, to, outcome.made->file.size, outcome.made->file.sha256,
                 tree::patch_url(checked.base_url, from, to), outcome.made->algorithm});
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
    const std::filesystem::path& root = options.root;
    const SecretKey key = SecretKey::load(options.secret_key);
    check_tree_key(root, key, options.secret_key);
    const std::vector<ReleaseFile> release = scan_release(options.release_dir);
    if (!options.entry_point.empty() &&
        std::none_of(release.begin(), release.end(),
                     [&](const ReleaseFile& f) { return f.path == options.entry_point; })) {
        throw Failure("the entry point " + options.entry_point + " is not a file of " +
                      display_text(options.release_dir));
    }
    const std::string notes = read_notes(options.notes_file);

    const std::filesystem::path envelope_file = tree::envelope_file(root, options.target);
    for (const auto& dir : {tree::files_dir(root), tree::patches_dir(root),
                            tree::history_dir(root, options.target), envelope_file.parent_path()}) {
        make_directories(dir);
    }

    PublishResult result;
    Manifest& manifest = result.manifest;
    // The format this tool writes is the one the launcher reads.
    manifest.schema = SUPPORTED_SCHEMA;
    manifest.product = options.product;
    manifest.channel = options.target.channel;
    manifest.version = options.version;
    manifest.release_id = checked.release_id;
    manifest.released_at = utc_now_rfc3339();
    manifest.entry_point = options.entry_point;
    manifest.min_launcher = options.min_launcher;
    manifest.notes = notes;
    manifest.notes_url = options.notes_url;
    manifest.files =
        store_files(root, release, checked, options.entry_point, show_progress, result.new_files);
    for (const auto& file : manifest.files) {
        manifest.total_size += file.size;
    }

    History history = load_history(root, options.target, checked.release_id);
    result.warnings = std::move(history.warnings);
    // Launchers refuse a release whose sequence is below one they accepted, so each publish
    // of a kind and channel takes a larger one than every release of its history.
    std::uint64_t sequence = history.next_sequence;
    if (options.sequence) {
        if (*options.sequence < history.next_sequence) {
            throw Failure("the sequence " + std::to_string(*options.sequence) + " is not above " +
                          std::to_string(history.next_sequence - 1) +
                          ", the highest in the release history of " +
                          display_text(tree::history_dir(root, options.target)) +
                          "; launchers that accepted that release would refuse this one");
        }
        sequence = *options.sequence;
    }
    manifest.kind = options.target.launcher ? "launcher" : "client";
    manifest.sequence = sequence;
    if (options.expires_in) {
        manifest.expires = format_rfc3339_utc(
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
            *options.expires_in);
    }
    const PatchJobs jobs = plan_patches(manifest.files, history, options.patch_history);
    manifest.patches =
        make_patches(root, jobs, checked, options.code_transform, show_progress, result);

    const Envelope envelope = sign(manifest, key);

    // Everything the envelope refers to is on disk before the envelope: a client that fetches
    // the new manifest finds every file and patch it names.
    sync_directory(tree::files_dir(root));
    sync_directory(tree::patches_dir(root));
    write_file_atomically(record_file(root, options.target, checked.release_id),
                          record_json({sequence, manifest}));
    sync_directory(tree::history_dir(root, options.target));
    write_file_atomically(tree::pubkey_file(root), key.public_text() + "\n");
    write_file_atomically(envelope_file, to_json(envelope).dump());
    sync_directory(envelope_file.parent_path());
    return result;
}

} // namespace brimvale::dist
