// brimvale-dist: what a studio runs to publish Brimvale. It makes the signing key, publishes
// client and launcher releases as a static tree (content-addressed files, patches from earlier
// releases, signed manifests), and verifies a published tree.

#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <sodium.h>

#include "core/model/error.hpp"
#include "core/platform/console.hpp"
#include "failure.hpp"
#include "keys.hpp"
#include "publish.hpp"
#include "verify.hpp"

namespace {

using namespace brimvale;
using namespace brimvale::dist;

constexpr int failure_status = 1;
constexpr int usage_status = 2;

void error_line(const std::string& text) {
    std::fprintf(stderr, "brimvale-dist: %s\n", text.c_str());
}

// The options both publish commands share, bound to `options`.
struct ReleaseArguments {
    std::string root;
    std::string secret_key;
    std::string release_id;
    std::string notes_file;
    std::string release_dir;
    std::optional<std::uint64_t> sequence;
    std::string expires_in;
    PublishOptions options;

    void add_to(CLI::App& command, bool entry_point_required) {
        command.add_option("--root", root, "directory of the published tree")->required();
        command.add_option("--secret-key", secret_key, "secret key file made by keygen")
            ->required();
        command
            .add_option("--base-url", options.base_url,
                        "public http or https address of the tree (file and patch URLs "
                        "start with it)")
            ->required();
        command.add_option("--version", options.version, "version text of the release")->required();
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
        command
            .add_option("--patch-history", options.patch_history,
                        "make patches from this many earlier releases (default 3)")
            ->check(CLI::NonNegativeNumber);
        command.add_option("--product", options.product, "product identifier (default brimvale)");
        command.add_option("--sequence", sequence,
                           "sequence number of the release (default: one above the highest in "
                           "the tree's release history; give one when moving to a new tree)");
        command.add_option("--expires-in", expires_in,
                           "let launchers trust the release information for this long (90s, "
                           "45m, 12h, 30d, 8w); publish again before it runs out");
        command.add_option("RELEASE_DIR", release_dir, "directory holding the release's files")
            ->required();
    }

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
            options.expires_in = parse_duration(expires_in);
            if (!options.expires_in) {
                throw Failure("invalid --expires-in " + expires_in +
                              ": expected a positive count and one of the units s, m, h, d, w "
                              "(for example 30d)");
            }
        }
        return options;
    }
};

int run_publish(PublishOptions options) {
    const PublishResult result = publish(options, platform::stderr_is_terminal());
    for (const auto& warning : result.warnings) {
        error_line("warning: " + warning);
    }
    std::size_t patches = 0;
    for (const auto& [path, list] : result.manifest.patches) {
        patches += list.size();
    }
    const std::string what =
        options.target.launcher ? "the launcher" : "channel " + options.target.channel;
    std::printf("published %s %s (release %s): %zu files (%zu new), %zu patches (%zu new)\n",
                what.c_str(), result.manifest.version.c_str(), result.manifest.release_id.c_str(),
                result.manifest.files.size(), result.new_files, patches, result.new_patches);
    if (patches > 0) {
        std::printf("patches save %llu bytes against downloading the files whole\n",
                    static_cast<unsigned long long>(result.patch_bytes_saved));
    }
    return 0;
}

int run_verify(const std::string& root, const std::string& public_key) {
    const VerifyReport report = verify_tree(root, public_key, platform::stderr_is_terminal());
    for (const auto& defect : report.defects) {
        error_line(defect);
    }
    std::printf("verified %zu manifests, %zu files, %zu patches\n", report.manifests, report.files,
                report.patches);
    if (!report.defects.empty()) {
        std::printf("%zu defects\n", report.defects.size());
        return failure_status;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app("Publishes Brimvale releases as a static tree of signed manifests, "
                 "content-addressed files and patches.",
                 "brimvale-dist");
    app.require_subcommand(1);

    std::string keygen_secret;
    CLI::App* keygen =
        app.add_subcommand("keygen", "create a signing key pair and print its public key");
    keygen->add_option("--secret-key", keygen_secret, "file to create for the secret key")
        ->required();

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
        error_line(std::string(e.what()) + " (see brimvale-dist --help)");
        return usage_status;
    }

    try {
        if (sodium_init() < 0) {
            throw Failure("cannot initialise libsodium");
        }
        if (*keygen) {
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
    return failure_status;
}
