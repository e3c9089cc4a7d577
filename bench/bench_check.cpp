// The whole client check (check_update: fetch over loopback, verification, reading the manifest
// and planning) of an install of many tracked files, a share of which the new release changes,
// with patches listed for every file, against the same check of the same release listing no
// patches, in the same run. Also the peak memory of one check of a large manifest.
//
//   bench_check [FILES [PATCHES [CHANGED_PERCENT [ROUNDS]]]]   default 38000 3 20 3
//   bench_check --rss FILES PATCHES                             peak RSS of one check
//   bench_check --find FILES PATCHES [ROUNDS]                   a current install against find
//
// The launcher must trust the development key (configure with BRIMVALE_PUBKEY set to its public
// half, as bench/check.sh does): the manifests are signed with it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <httplib.h>
#include <sodium.h>

#include "core/build_config.hpp"
#include "core/model/digest.hpp"
#include "core/model/envelope.hpp"
#include "core/model/install_state.hpp"
#include "core/model/paths.hpp"
#include "core/model/release_order.hpp"
#include "core/model/text.hpp"
#include "core/platform/files.hpp"
#include "core/transfer/http.hpp"
#include "core/update/check_update.hpp"
#include "core/update/plan.hpp"

// GCC 12 at -O3 takes the destruction of a Settings' optional strings, inlined here, for a read of
// uninitialised memory; the same code builds clean in the core.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view dev_seed_base64 = BRIMVALE_TEST_SEED;

std::string signed_envelope(std::string_view payload) {
    const auto seed = brimvale::decode_base64(dev_seed_base64);
    if (sodium_init() < 0 || !seed || seed->size() != crypto_sign_SEEDBYTES) {
        std::fprintf(stderr, "bench_check: cannot set up the signing key\n");
        std::exit(1);
    }
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(public_key, secret_key,
                             reinterpret_cast<const unsigned char*>(seed->data()));
    std::string signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         secret_key);
    const brimvale::Envelope envelope{
        "ed25519",
        brimvale::encode_base64(
            std::string_view(reinterpret_cast<const char*>(public_key), sizeof public_key)),
        brimvale::encode_base64(payload), brimvale::encode_base64(signature)};
    return brimvale::to_json(envelope).dump();
}

std::string digest_of(std::string_view text) {
    unsigned char digest[32];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), nullptr, 0);
    return brimvale::to_hex(digest, sizeof digest);
}

// An install of `files` small tracked files in `data_dir`'s default stable folder, and the two
// envelopes of a release that changes every hundred/`changed_percent`-th of them: one listing
// `patches` patches per file (keyed by path, as brimvale-dist writes them: from the three
// earlier contents, the newest being the installed one), one listing none.
struct Release {
    std::string with_patches;
    std::string without_patches;
};

Release make_install(const fs::path& data_dir, long files, long patches, long changed_percent,
                     bool want_plain) {
    brimvale::Settings settings;
    const fs::path install_dir = brimvale::install_dir_for(data_dir, settings);
    brimvale::Manifest manifest;
    manifest.schema = 1;
    manifest.product = "brimvale";
    manifest.channel = "stable";
    manifest.version = "2.0";
    manifest.release_id = "r2";
    manifest.released_at = "2024-05-01T12:00:00Z";
    manifest.kind = "client";
    manifest.sequence = 2;
    brimvale::InstallState state;
    state.version = "1.0";
    const long changed_every = changed_percent > 0 ? 100 / changed_percent : 0;
    for (long i = 0; i < files; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "data/pack%03ld/chunk_%06ld.pak", i % 200, i);
        const fs::path target = install_dir / name;
        if (i < 200) {
            fs::create_directories(target.parent_path());
        }
        const std::string content = std::string("content of ") + name;
        std::ofstream(target, std::ios::binary) << content;
        const auto metadata = brimvale::platform::file_metadata(target);
        const std::string installed = brimvale::sha256_hex(content);
        state.files[name] = {installed, metadata->size, metadata->mtime};
        const bool changed = changed_every > 0 && i % changed_every == 0;
        const std::string target_digest =
            changed ? digest_of(std::string("new ") + name) : installed;
        manifest.files.push_back({name, metadata->size + (changed ? 1 : 0), target_digest,
                                  "https://cdn.brimvale.example/files/" + target_digest, false});
        for (long p = 0; p < patches; ++p) {
            // Patches from earlier contents; for a changed file the newest is the installed one.
            const std::string from =
                changed && p == 0 ? installed : digest_of(std::to_string(p) + " earlier " + name);
            const std::string patch_digest = digest_of(from + target_digest);
            manifest.patches[name].push_back(
                {name, from, target_digest, static_cast<std::uint64_t>(200 + i % 1000),
                 patch_digest, "https://cdn.brimvale.example/patches/" + from + "-" + target_digest,
                 "brimvale-diff"});
        }
    }
    brimvale::save_install_state(install_dir, state);
    Release release;
    release.with_patches = signed_envelope(brimvale::to_json(manifest).dump());
    if (want_plain) {
        manifest.patches.clear();
        release.without_patches = signed_envelope(brimvale::to_json(manifest).dump());
    }
    return release;
}

// Serves an envelope as the stable client manifest on loopback: one held in memory, or one read
// from a file piece by piece (so the server holds none of it).
class Server {
public:
    explicit Server(const std::string* envelope) : envelope_(envelope) { start(); }
    explicit Server(fs::path file) : file_(std::move(file)) { start(); }
    ~Server() {
        server_.stop();
        listener_.join();
    }
    void serve(const std::string* envelope) {
        const std::lock_guard lock(mutex_);
        envelope_ = envelope;
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void start() {
        server_.Get("/api/dist/v1/manifest/client/stable", [this](const httplib::Request&,
                                                                  httplib::Response& res) {
            const std::lock_guard lock(mutex_);
            if (envelope_ != nullptr) {
                const std::string* body = envelope_;
                res.set_content_provider(
                    body->size(), "application/json",
                    [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                        sink.write(body->data() + offset, std::min<std::size_t>(length, 1 << 20));
                        return true;
                    });
                return;
            }
            auto in = std::make_shared<std::ifstream>(file_, std::ios::binary);
            res.set_content_provider(
                fs::file_size(file_), "application/json",
                [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    std::string piece(std::min<std::size_t>(length, 1 << 20), '\0');
                    in->seekg(static_cast<std::streamoff>(offset));
                    in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
                    sink.write(piece.data(), static_cast<std::size_t>(in->gcount()));
                    return in->gcount() > 0;
                });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        listener_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    httplib::Server server_;
    std::mutex mutex_;
    const std::string* envelope_ = nullptr;
    fs::path file_;
    int port_ = 0;
    std::thread listener_;
};

class NoEvents : public brimvale::EventSink {
public:
    void progress(const brimvale::ProgressEvent&) override {}
    void log(const brimvale::LogEvent&) override {}
};

struct Timing {
    double wall = 1e300;
    double cpu = 1e300;
};

double cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

brimvale::CheckedRelease check(const fs::path& data_dir, const std::string& origin) {
    // The two releases share a sequence: each check starts without a record of the other.
    std::error_code ignored;
    fs::remove(brimvale::accepted_releases_file(data_dir), ignored);
    brimvale::Settings settings;
    settings.server_url = origin;
    brimvale::HttpClient client;
    std::mutex lock;
    NoEvents events;
    const brimvale::Workspace workspace{data_dir, client, lock};
    return brimvale::check_update(workspace, settings, events);
}

double thread_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Where the time of one check goes: this thread's CPU time in each step check_update takes.
struct Phases {
    double get = 1e300;
    double verify = 1e300;
    double read = 1e300;
    double plan = 1e300;
};

void measure_phases(Phases& best, const fs::path& data_dir, const std::string& origin) {
    brimvale::Settings settings;
    settings.server_url = origin;
    const brimvale::HttpClient client;
    double start = thread_cpu_ms();
    brimvale::HttpClient::Response response = client.get(brimvale::client_manifest_url(settings));
    best.get = std::min(best.get, thread_cpu_ms() - start);
    start = thread_cpu_ms();
    brimvale::Envelope envelope = brimvale::parse_envelope_taking(std::move(response.body));
    const auto payload = brimvale::decode_base64_taking(std::move(envelope.manifest));
    const auto signature = brimvale::decode_base64(envelope.signature);
    const auto key = brimvale::decode_base64(brimvale::build::trusted_key);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                    reinterpret_cast<const unsigned char*>(payload->data()),
                                    payload->size(),
                                    reinterpret_cast<const unsigned char*>(key->data())) != 0) {
        std::fprintf(stderr, "bench_check: the signature does not verify\n");
        std::exit(1);
    }
    best.verify = std::min(best.verify, thread_cpu_ms() - start);
    start = thread_cpu_ms();
    const brimvale::Manifest manifest = brimvale::parse_manifest(*payload);
    best.read = std::min(best.read, thread_cpu_ms() - start);
    const fs::path install_dir = brimvale::install_dir_for(data_dir, settings);
    start = thread_cpu_ms();
    const brimvale::InstallState state = brimvale::load_install_state(install_dir);
    const brimvale::UpdatePlan plan = brimvale::plan_update(manifest, install_dir, state, false);
    best.plan = std::min(best.plan, thread_cpu_ms() - start);
}

// The peak resident size of this process image. Not getrusage: its maximum carries over an exec
// the size of the process that forked it.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

std::string temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "brimvale-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return pattern;
}

int timing(long files, long patches, long changed_percent, int rounds) {
    const std::string work = temp_dir();
    const fs::path data_dir = fs::path(work) / "data";
    const Release release = make_install(data_dir, files, patches, changed_percent, true);
    Server server(&release.with_patches);

    // Alternated, so a busy machine slows both alike; the best of the rounds counts.
    Timing with;
    Timing without;
    std::size_t patch_actions = 0;
    std::size_t actions = 0;
    const auto measure = [&](Timing& best, const std::string* envelope) {
        server.serve(envelope);
        const auto wall_start = Clock::now();
        const double cpu_start = cpu_ms();
        const brimvale::CheckedRelease checked = check(data_dir, server.origin());
        best.cpu = std::min(best.cpu, cpu_ms() - cpu_start);
        best.wall =
            std::min(best.wall,
                     std::chrono::duration<double, std::milli>(Clock::now() - wall_start).count());
        actions = checked.plan.actions.size();
        return std::count_if(checked.plan.actions.begin(), checked.plan.actions.end(),
                             [](const brimvale::PlanAction& a) { return a.is_patch(); });
    };
    Phases with_phases;
    Phases without_phases;
    for (int round = 0; round < rounds; ++round) {
        patch_actions = static_cast<std::size_t>(measure(with, &release.with_patches));
        measure(without, &release.without_patches);
        server.serve(&release.with_patches);
        measure_phases(with_phases, data_dir, server.origin());
        server.serve(&release.without_patches);
        measure_phases(without_phases, data_dir, server.origin());
    }
    std::error_code ec;
    fs::remove_all(work, ec); // Best effort: a leftover lies in the temporary directory.
    if (patch_actions != actions) {
        std::fprintf(stderr, "bench_check: %zu of %zu actions patch\n", patch_actions, actions);
        return 1;
    }
    std::printf("files %ld, %ld patches each, %ld%% changed (%zu actions), best of %d rounds\n",
                files, patches, changed_percent, actions, rounds);
    std::printf("envelope with patches %.1f MiB, without %.1f MiB\n",
                static_cast<double>(release.with_patches.size()) / 1048576.0,
                static_cast<double>(release.without_patches.size()) / 1048576.0);
    std::printf("                                  wall ms    cpu ms\n");
    std::printf("check_update, patches listed   %9.1f %9.1f\n", with.wall, with.cpu);
    std::printf("check_update, no patches       %9.1f %9.1f\n", without.wall, without.cpu);
    std::printf("ratio                          %9.2f %9.2f\n", with.wall / without.wall,
                with.cpu / without.cpu);
    std::printf("its steps, CPU ms of the checking thread: patches listed / none\n");
    const auto step = [](const char* name, double a, double b) {
        std::printf("  %-28s %9.1f %9.1f\n", name, a, b);
    };
    step("receive the body", with_phases.get, without_phases.get);
    step("read envelope, verify", with_phases.verify, without_phases.verify);
    step("read the manifest", with_phases.read, without_phases.read);
    step("load state and plan", with_phases.plan, without_phases.plan);
    return 0;
}

// One check in a process of its own, so its peak is not hidden by the making of the release.
int rss_child(const fs::path& work) {
    const double envelope_mib = static_cast<double>(fs::file_size(work / "envelope")) / 1048576.0;
    Server server(work / "envelope");
    const long before = peak_rss_kib();
    const brimvale::CheckedRelease checked = check(work / "data", server.origin());
    const long after = peak_rss_kib();
    std::printf("envelope %.1f MiB (%zu files, %zu patch actions of %zu)\n", envelope_mib,
                checked.manifest.files.size(),
                static_cast<std::size_t>(
                    std::count_if(checked.plan.actions.begin(), checked.plan.actions.end(),
                                  [](const brimvale::PlanAction& a) { return a.is_patch(); })),
                checked.plan.actions.size());
    std::printf("peak RSS before the check %.1f MiB, after %.1f MiB: the check added %.1f MiB\n",
                static_cast<double>(before) / 1024.0, static_cast<double>(after) / 1024.0,
                static_cast<double>(after - before) / 1024.0);
    return 0;
}

int rss(long files, long patches, const char* self) {
    const std::string work = temp_dir();
    {
        const Release release = make_install(fs::path(work) / "data", files, patches, 20, false);
        std::ofstream(fs::path(work) / "envelope", std::ios::binary) << release.with_patches;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(self, self, "--rss-child", work.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::error_code ec;
    fs::remove_all(work, ec);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// `find DIR -printf '%s %T@\n'` with its output thrown away: what reading the size and time of
// every file of the tree costs a plain tool. Returns its wall time in milliseconds.
double run_find(const fs::path& dir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string root = dir.string();
    const char* argv[] = {"find", root.c_str(), "-printf", "%s %T@\n", nullptr};
    const auto start = Clock::now();
    pid_t child = 0;
    if (::posix_spawnp(&child, "find", &actions, nullptr, const_cast<char* const*>(argv),
                       environ) != 0) {
        std::fprintf(stderr, "bench_check: cannot start find\n");
        std::exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_check: find failed\n");
        std::exit(1);
    }
    return wall_ms;
}

// The whole check (fetch over loopback, verification, reading the manifest, the metadata of
// every file) of an install that is current, against find over the same tree, alternated; the
// best of the rounds counts.
int against_find(long files, long patches, int rounds) {
    const std::string work = temp_dir();
    const fs::path data_dir = fs::path(work) / "data";
    const Release release = make_install(data_dir, files, patches, 0, false);
    const brimvale::Settings settings;
    const fs::path install_dir = brimvale::install_dir_for(data_dir, settings);
    Server server(&release.with_patches);
    double check_best = 1e300;
    double find_best = 1e300;
    std::size_t actions = 1;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        const brimvale::CheckedRelease checked = check(data_dir, server.origin());
        check_best = std::min(
            check_best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        actions = checked.plan.actions.size() + checked.plan.removed.size();
        find_best = std::min(find_best, run_find(install_dir));
    }
    std::error_code ec;
    fs::remove_all(work, ec); // Best effort: a leftover lies in the temporary directory.
    if (actions != 0) {
        std::fprintf(stderr, "bench_check: the current install needs %zu actions\n", actions);
        return 1;
    }
    std::printf("current install of %ld files, %ld patches listed each (envelope %.1f MiB), "
                "best of %d rounds\n",
                files, patches, static_cast<double>(release.with_patches.size()) / 1048576.0,
                rounds);
    std::printf("check_update                   %9.1f ms\n", check_best);
    std::printf("find -printf '%%s %%T@'          %9.1f ms\n", find_best);
    std::printf("ratio                          %9.2f\n", check_best / find_best);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--rss-child") {
        return rss_child(args[1]);
    }
    if ((args.size() == 3 || args.size() == 4) && args[0] == "--find") {
        const long rounds = args.size() == 4 ? std::strtol(args[3].c_str(), nullptr, 10) : 5;
        return against_find(std::strtol(args[1].c_str(), nullptr, 10),
                            std::strtol(args[2].c_str(), nullptr, 10),
                            static_cast<int>(std::max(1L, rounds)));
    }
    if (args.size() == 3 && args[0] == "--rss") {
        return rss(std::strtol(args[1].c_str(), nullptr, 10),
                   std::strtol(args[2].c_str(), nullptr, 10), "/proc/self/exe");
    }
    const auto number = [&](std::size_t i, long fallback) {
        return i < args.size() ? std::strtol(args[i].c_str(), nullptr, 10) : fallback;
    };
    const long files = number(0, 38000);
    const long patches = number(1, 3);
    const long changed = number(2, 20);
    const long rounds = number(3, 3);
    if (files <= 0 || patches < 0 || changed <= 0 || changed > 100 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench_check [FILES [PATCHES [CHANGED_PERCENT [ROUNDS]]]]\n"
                             "       bench_check --rss FILES PATCHES\n"
                             "       bench_check --find FILES PATCHES [ROUNDS]\n");
        return 2;
    }
    return timing(files, patches, changed, static_cast<int>(rounds));
}
