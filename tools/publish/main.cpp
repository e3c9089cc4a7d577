// brimvale-dist: what a studio runs to publish Brimvale. It makes the signing key, publishes
// client and launcher releases as a static tree (content-addressed files with compressed
// copies, patches from earlier releases, signed manifests), rolls a channel back, reports what a
// tree serves, and verifies and repairs a published tree.

#include <chrono>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <sodium.h>

#include "core/model/error.hpp"
#include "core/model/text.hpp"
#include "core/platform/console.hpp"
#include "failure.hpp"
#include "keys.hpp"
#include "publish.hpp"
#include "repair.hpp"
#include "status.hpp"
#include "storage.hpp"
#include "verify.hpp"

namespace {

using namespace brimvale;
using namespace brimvale::dist;

// Exit status for a run that failed, including verify finding defects.
constexpr int failure_status = 1;
// Exit status for bad command-line usage, kept apart from failures so scripts can tell them apart.
constexpr int usage_status = 2;

// Shown as the footer of both publish commands, so the ordering rule is printed where a version is
// given.
constexpr const char* version_order_help =
    "Version order: a new version must sort above the live one. Versions of the form "
    "[v]N(.N)*[-PRE][+BUILD] sort as semantic versions (numeric parts as numbers, a missing part "
    "as 0, a pre-release below its release, the build part ignored); other texts sort in natural "
    "order, runs of digits as numbers and other runs as text. Versions that sort equal (1.2 and "
    "1.2.0) count as the same.";

constexpr const char* secret_key_help =
    "The secret key file must not be readable or writable by group or others (chmod 600). On "
    "Windows its access control list is not checked: keep it in a folder only the publishing "
    "account can open.";

// Every diagnostic goes to standard error with the program name in front, leaving standard output
// for results.
void error_line(const std::string& text) {
    std::fprintf(stderr, "brimvale-dist: %s\n", text.c_str());
}

// Shared by --released-at and --at; a text that does not parse throws Failure naming the option,
// with the text passed through printable before it is shown.
std::chrono::sys_seconds parse_time_option(const std::string& option, const std::string& text) {
    const auto time = parse_rfc3339(text);
    if (!time) {
        throw Failure("invalid " + option + " " + printable(text) +
                      ": expected an RFC 3339 time such as 2030-01-01T12:00:00Z");
    }
    return *time;
}

// The options the publishing commands share, bound to `options`.
struct ReleaseArguments {
    // Raw option values bound by CLI11 during parsing; finish copies them into `options` once
    // parsing is done.
    std::string root;
    std::string secret_key;
    std::string release_id;
    std::string notes_file;
    std::string release_dir;
    // Left empty when --sequence is not given; finish passes that absence on unchanged.
    std::optional<std::uint64_t> sequence;
    // Kept as text here and parsed in finish, so a bad duration is reported as a failure rather
    // than a usage error.
    std::string expires_in;
    std::string released_at;
    std::vector<std::string> mirrors;
    // Seconds; finish turns it into a duration.
    unsigned wait = 0;
    // Options bound directly to CLI11 (patch history, base URL, version and others) land here
    // during parsing.
    PublishOptions options;

    // Options shared by publish, publish-launcher and rollback; rollback uses only these, so it
    // never registers --version, --entry-point or --replace.
    void add_common(CLI::App& command) {
        command.add_option("--root", root, "directory of the published tree")->required();
        command.add_option("--secret-key", secret_key, "secret key file made by keygen")
            ->required();
        command.add_option("--sequence", sequence,
                           "sequence number of the release, at most 2^63 (default: one above the "
                           "highest the tree has published; give one when moving to a new tree)");
        command.add_option("--expires-in", expires_in,
                           "let launchers trust the release information for this long after its "
                           "release time (90s, 45m, 12h, 30d, 8w); publish again before it runs "
                           "out");
        command.add_option("--released-at", released_at,
                           "release time to sign, RFC 3339 (default: now)");
        command.add_option("--mirror", mirrors,
                           "another base URL serving the same tree (repeatable); signed into the "
                           "manifest for launchers to fall back to");
        command
            .add_option("--patch-history", options.patch_history,
                        "make patches from this many earlier releases (default 3)")
            ->check(CLI::NonNegativeNumber);
        // These flags only ever clear their field; without them the field keeps the value
        // PublishOptions starts with.
        command.add_flag_callback(
            "--no-code-transform", [this] { options.code_transform = false; },
            "make new patches of executables without the code transform, so that an hpatchz "
            "older than it applies them (they are larger)");
        command.add_flag_callback(
            "--no-compress", [this] { options.compress = false; },
            "publish no compressed copies of the files (files/SHA256.zst); launchers then "
            "download every file whole");
        command.add_flag("--dry-run", options.dry_run,
                         "show what the run would do (new files, patches, bytes, the sequence) "
                         "and write nothing");
        command.add_option("--wait", wait,
                           "seconds to wait for another publish that holds the tree (default 0)");
    }

    // `entry_point_required` is true for publish-launcher and false for publish, so only a client
    // release may omit --entry-point.
    void add_to(CLI::App& command, bool entry_point_required) {
        add_common(command);
        command
            .add_option("--base-url", options.base_url,
                        "public http or https address of the tree (file and patch URLs "
                        "start with it)")
            ->required();
        command.add_option("--version", options.version, "version text of the release")->required();
        // Left empty to mean the default; finish then leaves options.release_id untouched.
        command.add_option("--release-id", release_id,
                           "identifier of the release (default: the version)");
        command
            .add_option("--entry-point", options.entry_point,
                        "relative path of the program to start, a file of the release")
            ->required(entry_point_required);
        command.add_option("--notes-file", notes_file, "UTF-8 file holding the release notes");
        command.add_option("--notes-url", options.notes_url, "address of the full notes");
        command.add_option("--min-launcher", options.min_launcher,
                           "oldest launcher version meant for the release (informational)");
        command.add_option("--product", options.product, "product identifier (default brimvale)");
        command.add_flag("--replace", replace,
                         "change the content of the live version for every player, under a new "
                         "sequence (otherwise refused)");
        command.add_option("RELEASE_DIR", release_dir, "directory holding the release's files")
            ->required();
        command.footer(std::string(version_order_help) + "\n\n" + secret_key_help);
    }

    // Must run after app.parse, since it reads the bound fields. Empty texts and an empty mirror
    // list leave the matching options fields as they were, so their defaults stand.
    PublishOptions finish() {
        options.root = root;
        options.secret_key = secret_key;
        options.release_dir = release_dir;
        if (!release_id.empty()) {
            options.release_id = release_id;
        }
        if (!notes_file.empty()) {
            options.notes_file = notes_file;
        }
        options.sequence = sequence;
        if (!expires_in.empty()) {
            // A duration that does not parse leaves expires_in empty, which is caught just below
            // and turned into a Failure.
            options.expires_in = parse_duration(expires_in);
            if (!options.expires_in) {
                throw Failure("invalid --expires-in " + expires_in +
                              ": expected a positive count and one of the units s, m, h, d, w "
                              "(for example 30d)");
            }
        }
        if (!released_at.empty()) {
            options.released_at = parse_time_option("--released-at", released_at);
        }
        if (!mirrors.empty()) {
            options.mirrors = mirrors;
        }
        options.wait = std::chrono::seconds(wait);
        // Only set when --replace was given; rollback never registers the flag and main sets its
        // mode afterwards.
        if (replace) {
            options.mode = Mode::replace;
        }
        return options;
    }

    // Declared after add_to, which binds it; a member function body may name members declared
    // later in the class.
    bool replace = false;
};

// count(1, "patch", "patches") gives "1 patch"; 0 and 2 give "0 patches" and "2 patches".
std::string count(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Prints the publish result: warnings to standard error, then one summary line on standard output
// chosen by the outcome and the dry-run flag, then lines on repairs and on savings. Always returns
// 0; failures arrive as exceptions.
int run_publish(PublishOptions options) {
    const PublishResult result = publish(options, platform::stderr_is_terminal());
    for (const auto& warning : result.warnings) {
        error_line("warning: " + warning);
    }
    const Manifest& m = result.manifest;
    const std::string what = target_text(options.target);
    const std::string version = printable(m.version);
    // A manifest without a sequence is shown as "none".
    const std::string sequence = m.sequence ? std::to_string(*m.sequence) : "none";
    // An unchanged result returns here, in a dry run too, so the later switches never print for
    // it.
    if (result.outcome == Outcome::unchanged) {
        std::printf("%s already has %s with this content (sequence %s); nothing to publish\n",
                    what.c_str(), version.c_str(), sequence.c_str());
        return 0;
    }
    // Empty when there is no previous release; only the rollback lines use it.
    const std::string previous = result.previous ? printable(result.previous->version) : "";
    std::size_t patches = 0;
    // Counts every patch entry across all paths, not the number of paths that have patches.
    for (const auto& [path, list] : m.patches) {
        patches += list.size();
    }
    // Compressed copies by content, as files/ holds them; and what a first install downloads.
    std::set<std::string> compressed;
    std::uint64_t raw_bytes = 0;
    std::uint64_t install_bytes = 0;
    for (const auto& file : m.files) {
        raw_bytes += file.size;
        install_bytes += whole_download_size(file);
        if (usable_compressed(file) != nullptr) {
            compressed.insert(file.sha256);
        }
    }
    // For example "12 files (3 new), 5 patches (2 new), 1 compressed copy (0 new)".
    const std::string summary =
        std::to_string(m.files.size()) + " files (" + std::to_string(result.new_files) + " new), " +
        std::to_string(patches) + " patches (" + std::to_string(result.new_patches) + " new), " +
        count(compressed.size(), "compressed copy", "compressed copies") + " (" +
        std::to_string(result.new_compressed) + " new)";
    if (result.dry_run) {
        const char* verb = "would publish";
        // Publishing is the default verb, so only the other outcomes need a case.
        switch (result.outcome) {
        case Outcome::published:
        case Outcome::unchanged:
            break;
        case Outcome::resigned:
            verb = "would sign again";
            break;
        case Outcome::replaced:
            verb = "would replace";
            break;
        case Outcome::rolled_back:
            verb = "would roll back to";
            break;
        }
        std::printf("%s %s %s (release %s) under sequence %s: %s; %llu new bytes of files, "
                    "%llu of patches, %llu of compressed copies; nothing was written\n",
                    verb, what.c_str(), version.c_str(), printable(m.release_id).c_str(),
                    sequence.c_str(), summary.c_str(),
                    static_cast<unsigned long long>(result.new_file_bytes),
                    static_cast<unsigned long long>(result.new_patch_bytes),
                    static_cast<unsigned long long>(result.new_compressed_bytes));
    } else {
        switch (result.outcome) {
        case Outcome::published:
        case Outcome::unchanged:
            std::printf("published %s %s (release %s, sequence %s): %s\n", what.c_str(),
                        version.c_str(), printable(m.release_id).c_str(), sequence.c_str(),
                        summary.c_str());
            break;
        case Outcome::resigned:
            std::printf("signed %s %s (release %s) again under sequence %s, its content "
                        "unchanged: %s\n",
                        what.c_str(), version.c_str(), printable(m.release_id).c_str(),
                        sequence.c_str(), summary.c_str());
            break;
        case Outcome::replaced:
            std::printf("replaced the content of %s %s under sequence %s: %s\n", what.c_str(),
                        version.c_str(), sequence.c_str(), summary.c_str());
            // Replacing keeps the version text, so the line spells out that installed copies still
            // change.
            std::printf("players: every launcher that installed %s updates to its new content at "
                        "its next check\n",
                        version.c_str());
            break;
        case Outcome::rolled_back:
            std::printf("rolled back %s from %s to %s (release %s, sequence %s): %s\n",
                        what.c_str(), previous.c_str(), version.c_str(),
                        printable(m.release_id).c_str(), sequence.c_str(), summary.c_str());
            std::printf("players: every launcher on %s installs the files of %s at its next "
                        "update\n",
                        previous.c_str(), version.c_str());
            break;
        }
    }
    // For example "repaired 1 stored file, 0 patches and 2 compressed copies that did not match
    // their digests or the history"; nothing is printed when all three are zero.
    if (result.repaired_files > 0 || result.repaired_patches > 0 ||
        result.repaired_compressed > 0) {
        std::printf(
            "%s %s, %s and %s that did not match their digests or the history\n",
            result.dry_run ? "would repair" : "repaired",
            count(result.repaired_files, "stored file", "stored files").c_str(),
            count(result.repaired_patches, "patch", "patches").c_str(),
            count(result.repaired_compressed, "compressed copy", "compressed copies").c_str());
    }
    // Shown only when the manifest lists patches at all, new or not.
    if (patches > 0) {
        std::printf("patches save %llu bytes against downloading the files whole\n",
                    static_cast<unsigned long long>(result.patch_bytes_saved));
    }
    if (!compressed.empty()) {
        // With files of 1000 bytes in all and a first install of 400, this reads "save 600 bytes
        // of a first install (400 instead of 1000)".
        std::printf("compressed copies save %llu bytes of a first install (%llu instead of "
                    "%llu)\n",
                    static_cast<unsigned long long>(raw_bytes - install_bytes),
                    static_cast<unsigned long long>(install_bytes),
                    static_cast<unsigned long long>(raw_bytes));
    }
    return 0;
}

// Each defect goes to standard error, the counts to standard output; any defect turns the exit
// status into a failure.
int run_verify(const std::string& root, const std::string& public_key) {
    const VerifyReport report = verify_tree(root, public_key, platform::stderr_is_terminal());
    for (const auto& defect : report.defects) {
        error_line(defect);
    }
    std::printf("verified %zu manifests, %zu files, %zu patches, %s\n", report.manifests,
                report.files, report.patches,
                count(report.compressed, "compressed copy", "compressed copies").c_str());
    if (!report.defects.empty()) {
        std::printf("%zu defects\n", report.defects.size());
        return failure_status;
    }
    return 0;
}

// `public_key` is taken by value so it can be filled from the tree when --public-key is absent.
int run_status(const std::string& root, std::string public_key, bool json, const std::string& at) {
    if (public_key.empty()) {
        // At most 4096 bytes are read; surrounding whitespace is trimmed before the key is used.
        const auto published = read_small_file(tree::pubkey_file(root), 4096);
        if (!published) {
            throw Failure("the tree " + display_text(root) +
                          " holds no public key (api/dist/v1/pubkey); give --public-key");
        }
        public_key = trim_unicode_space(*published);
    }
    // Without --at, now truncated to whole seconds; with it, a bad time throws Failure from
    // parse_time_option.
    const std::chrono::sys_seconds when =
        at.empty() ? std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
                   : parse_time_option("--at", at);
    const TreeStatus status = tree_status(root, public_key, when);
    if (json) {
        // Indented by two spaces, non-ASCII left as is, and invalid UTF-8 replaced rather than
        // making dump throw.
        std::printf("%s\n",
                    to_json(status)
                        .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                        .c_str());
    } else {
        std::fputs(to_text(status).c_str(), stdout);
    }
    return 0;
}

} // namespace

// Builds the command line, parses it, then runs the one subcommand given. Usage errors exit with
// 2, failures with 1, success with 0.
int main(int argc, char** argv) {
    CLI::App app("Publishes Brimvale releases as a static tree of signed manifests, "
                 "content-addressed files and patches.",
                 "brimvale-dist");
    // Exactly one subcommand must be given, so one of the branches below always runs.
    app.require_subcommand(1);

    std::string keygen_secret;
    CLI::App* keygen =
        app.add_subcommand("keygen", "create a signing key pair and print its public key");
    keygen->add_option("--secret-key", keygen_secret, "file to create for the secret key")
        ->required();

    // Each command binds its own ReleaseArguments, so option values never leak between
    // subcommands.
    ReleaseArguments client;
    std::string channel;
    CLI::App* publish_client =
        app.add_subcommand("publish", "publish a client release to a channel");
    client.add_to(*publish_client, false);
    publish_client->add_option("--channel", channel, "release channel (stable, ptr, ...)")
        ->required();

    ReleaseArguments launcher;
    CLI::App* publish_launcher =
        app.add_subcommand("publish-launcher", "publish a release of the launcher itself");
    launcher.add_to(*publish_launcher, true);

    // Rollback has no --version option; --to binds straight to options.version, naming the earlier
    // release to put back.
    ReleaseArguments rollback;
    std::string rollback_channel;
    bool rollback_launcher = false;
    CLI::App* rollback_command = app.add_subcommand(
        "rollback", "put an earlier release of a channel back, under a new sequence");
    rollback.add_common(*rollback_command);
    CLI::Option* rollback_channel_option =
        rollback_command->add_option("--channel", rollback_channel, "release channel to roll back");
    // Giving both --launcher and --channel is a parse error; giving neither is checked after
    // parsing.
    rollback_command
        ->add_flag("--launcher", rollback_launcher, "roll the launcher's own release back")
        ->excludes(rollback_channel_option);
    rollback_command
        ->add_option("--to", rollback.options.version, "the earlier version to put back")
        ->required();
    // Optional here, unlike the publish commands, where --base-url is required.
    rollback_command->add_option("--base-url", rollback.options.base_url,
                                 "public address of the tree (default: the live release's)");
    rollback_command->footer(
        "Players accept the rollback because its sequence is newer; the history records it as "
        "a rollback. Without --mirror the live release's mirrors are kept; without --expires-in "
        "its span of trust.\n\n" +
        std::string(secret_key_help));

    std::string status_root;
    std::string status_key;
    std::string status_at;
    bool status_json = false;
    CLI::App* status = app.add_subcommand(
        "status", "show what a tree serves per channel and what no live release uses");
    status->add_option("--root", status_root, "directory of the published tree")->required();
    status->add_option("--public-key", status_key,
                       "the key to verify manifests with (default: the tree's api/dist/v1/pubkey)");
    status->add_flag("--json", status_json, "print one JSON document (keys in a fixed order)");
    status->add_option("--at", status_at, "count expiries from this RFC 3339 time (default: now)");

    std::string repair_root;
    std::string repair_key;
    unsigned repair_wait = 0;
    CLI::App* repair = app.add_subcommand(
        "repair-history", "rebuild the release history from the signed manifests in the tree");
    repair->add_option("--root", repair_root, "directory of the published tree")->required();
    repair->add_option("--public-key", repair_key, "the 44-character public key launchers trust")
        ->required();
    repair->add_option("--wait", repair_wait,
                       "seconds to wait for a publish that holds the tree (default 0)");
    repair->footer("Records that cannot be read are renamed to NAME.damaged, never deleted.");

    // The last subcommand: when none of the others was chosen, the final branch of the dispatch
    // runs verify.
    std::string verify_root;
    std::string public_key;
    CLI::App* verify = app.add_subcommand("verify", "check every manifest, file and patch");
    verify->add_option("--root", verify_root, "directory of the published tree")->required();
    verify->add_option("--public-key", public_key, "the 44-character public key launchers trust")
        ->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Any other parse error is shown with a hint and ends with the usage status.
        error_line(std::string(e.what()) + " (see brimvale-dist --help)");
        return usage_status;
    }
    // CLI11 checks that the two options do not appear together, but not that one of them does, so
    // that case is checked here.
    if (*rollback_command && rollback_channel.empty() && !rollback_launcher) {
        error_line("rollback needs --channel or --launcher (see brimvale-dist --help)");
        return usage_status;
    }

    // Errors from here on, including bad option values found by finish, end with the failure
    // status, not the usage status.
    try {
        // libsodium must be initialised before key generation or any signing; a negative result
        // means it cannot be used.
        if (sodium_init() < 0) {
            throw Failure("cannot initialise libsodium");
        }
        if (*keygen) {
            // Only the public key is printed; the secret key goes to the named file.
            std::printf("%s\n", generate_key(keygen_secret).c_str());
            return 0;
        }
        if (*publish_client) {
            PublishOptions options = client.finish();
            options.target = Target::client(channel);
            return run_publish(std::move(options));
        }
        if (*publish_launcher) {
            PublishOptions options = launcher.finish();
            options.target = Target::launcher_release();
            return run_publish(std::move(options));
        }
        if (*rollback_command) {
            PublishOptions options = rollback.finish();
            // Overrides whatever mode finish chose, so a rollback always runs as one.
            options.mode = Mode::rollback;
            options.target =
                rollback_launcher ? Target::launcher_release() : Target::client(rollback_channel);
            return run_publish(std::move(options));
        }
        if (*status) {
            return run_status(status_root, status_key, status_json, status_at);
        }
        if (*repair) {
            // Each line of the repair report is printed to standard output.
            for (const auto& line :
                 repair_history(repair_root, repair_key, std::chrono::seconds(repair_wait))) {
                std::printf("%s\n", line.c_str());
            }
            return 0;
        }
        return run_verify(verify_root, public_key);
    } catch (const Failure& e) {
        error_line(e.what());
    } catch (const LauncherError& e) {
        error_line(e.display());
    } catch (const std::bad_alloc&) {
        error_line("out of memory");
    } catch (const std::exception& e) {
        error_line(e.what());
    }
    // Reached only after one of the handlers above has printed the error.
    return failure_status;
}
