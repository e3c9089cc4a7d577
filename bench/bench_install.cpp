// A fresh install through the launcher's own command path: check_update, then apply_update, against
// a real server. Driven by install.sh, which times curl and sha256sum on the same files in the
// same run.
//
//   bench_install tree ROOT ORIGIN CHANNEL COUNT BYTES
//       Publishes a release of COUNT files of BYTES in all (pseudo-random content, the same on
//       every run) as a static tree under ROOT, shaped like the publishing tool's: files/{sha256}
//       and a manifest envelope signed with the development key. Prints one line per file:
//       URL SHA256 SIZE.
//   bench_install install ORIGIN CHANNEL DATA_DIR RESOURCE_DIR flush|no-flush
//       Installs CHANNEL from ORIGIN into a launcher data directory, with or without the flush of
//       every new file before its rename. RESOURCE_DIR holds hpatchz. Prints the times taken.
//   bench_install idle ORIGIN CHANNEL DATA_DIR RESOURCE_DIR
//       Sets up what install does (state, HTTP client, host) and stops there: the memory of a
//       launcher that is not installing, to measure an install's peak against.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sodium.h>

#include "core/app/app_state.hpp"
#include "core/app/host.hpp"
#include "core/app/operations.hpp"
#include "core/model/envelope.hpp"
#include "core/model/error.hpp"
#include "core/model/manifest.hpp"
#include "core/model/settings.hpp"
#include "core/platform/paths.hpp"
#include "core/transfer/download.hpp"
#include "core/transfer/http.hpp"

namespace {

// The development signing key of tests/support/dev_key. Its public half is the key a benchmark
// build trusts (-DBRIMVALE_USE_TEST_KEY=ON); release builds trust another.
constexpr std::string_view dev_seed_base64 = BRIMVALE_TEST_SEED;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// splitmix64: fast, and the same stream for the same seed everywhere.
class Noise {
public:
    explicit Noise(std::uint64_t seed) : state_(seed) {}
    void fill(std::vector<char>& buffer) {
        for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
            const std::uint64_t value = next();
            for (int b = 0; b < 8; ++b) {
                buffer[i + b] = static_cast<char>(value >> (8 * b));
            }
        }
        for (std::size_t i = buffer.size() / 8 * 8; i < buffer.size(); ++i) {
            buffer[i] = static_cast<char>(next());
        }
    }

private:
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::uint64_t state_;
};

// Writes one file of `size` bytes from `noise` to files/{sha256} and returns its digest.
std::string publish_file(const std::filesystem::path& root, Noise& noise, std::uint64_t size) {
    const auto staging = root / "files" / "staging.tmp";
    {
        std::ofstream out(staging, std::ios::binary | std::ios::trunc);
        std::vector<char> block;
        for (std::uint64_t left = size; left > 0;) {
            block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20)));
            noise.fill(block);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
            left -= block.size();
        }
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + staging.string());
        }
    }
    const std::string digest = brimvale::hash_file(staging);
    std::filesystem::rename(staging, root / "files" / digest);
    return digest;
}

// The envelope around `payload` signed with the development key, and that key's public half.
struct Signed {
    std::string envelope;
    std::string public_key;
};

Signed sign_envelope(std::string_view payload) {
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium cannot start");
    }
    const auto seed = brimvale::decode_base64(dev_seed_base64);
    if (!seed || seed->size() != crypto_sign_SEEDBYTES) {
        throw std::runtime_error("bad signing seed");
    }
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(public_key, secret_key,
                             reinterpret_cast<const unsigned char*>(seed->data()));
    std::string signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         secret_key);
    sodium_memzero(secret_key, sizeof secret_key);
    const std::string public_text = brimvale::encode_base64(
        std::string_view(reinterpret_cast<const char*>(public_key), sizeof public_key));
    const brimvale::Envelope envelope{"ed25519", public_text, brimvale::encode_base64(payload),
                                      brimvale::encode_base64(signature)};
    return {brimvale::to_json(envelope).dump(), public_text};
}

// FNV-1a, so a channel name gives the same seed with every compiler.
std::uint64_t seed_of(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    return hash;
}

int make_tree(const std::filesystem::path& root, const std::string& origin,
              const std::string& channel, std::uint64_t count, std::uint64_t bytes) {
    if (count == 0 || bytes < count) {
        std::cerr << "bench_install: want at least one byte per file\n";
        return 2;
    }
    std::filesystem::create_directories(root / "files");
    brimvale::Manifest manifest;
    manifest.schema = 1;
    manifest.product = "brimvale";
    manifest.channel = channel;
    manifest.version = "1.0.0";
    manifest.release_id = "bench-" + channel;
    manifest.released_at = "2024-01-01T00:00:00Z";
    manifest.total_size = bytes;

    // Seeded by the channel, so two channels never share content and every run makes the same.
    Noise noise(seed_of(channel));
    for (std::uint64_t i = 0; i < count; ++i) {
        // The last file takes what the even split leaves over.
        const std::uint64_t size = i + 1 < count ? bytes / count : bytes - bytes / count * i;
        const std::string digest = publish_file(root, noise, size);
        char name[48];
        std::snprintf(name, sizeof name, "data/file-%05llu.bin",
                      static_cast<unsigned long long>(i));
        manifest.files.push_back({name, size, digest, origin + "/files/" + digest, false});
        std::cout << manifest.files.back().url << ' ' << digest << ' ' << size << '\n';
    }
    manifest.entry_point = manifest.files.front().path;

    const Signed signed_manifest = sign_envelope(brimvale::to_json(manifest).dump());
    write_file(root / "api/dist/v1/pubkey", signed_manifest.public_key);
    write_file(root / "api/dist/v1/manifest/client" / channel, signed_manifest.envelope);
    return 0;
}

// The front end of a benchmark: counts the events.
class BenchHost : public brimvale::Host {
public:
    explicit BenchHost(std::filesystem::path resource_dir)
        : resource_dir_(std::move(resource_dir)) {}

    void progress(const brimvale::ProgressEvent&) override { ++events; }
    void log(const brimvale::LogEvent&) override { ++events; }
    void request_exit(int) override {}
    brimvale::platform::Result<std::filesystem::path> resource_dir() const override {
        return resource_dir_;
    }
    brimvale::platform::Result<std::filesystem::path> current_executable() const override {
        return brimvale::platform::current_executable();
    }

    std::uint64_t events = 0;

private:
    std::filesystem::path resource_dir_;
};

int idle(const std::string& origin, const std::string& channel,
         const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir) {
    brimvale::Settings settings;
    settings.server_url = origin;
    settings.channel = channel;
    const brimvale::AppState state(data_dir, std::make_shared<brimvale::HttpClient>(), settings);
    const BenchHost host(resource_dir);
    std::cout << "idle: " << host.resource_dir()->string() << '\n';
    return 0;
}

int install(const std::string& origin, const std::string& channel,
            const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir,
            bool flush) {
    brimvale::Settings settings;
    settings.server_url = origin;
    settings.channel = channel;
    brimvale::AppState state(data_dir, std::make_shared<brimvale::HttpClient>(), settings);
    BenchHost host(resource_dir);

    const auto start = Clock::now();
    const brimvale::UpdatePlan plan = brimvale::check_update(state, host);
    const double checked = seconds_since(start);
    brimvale::apply_update(state, host, brimvale::UpdateRunOptions{flush});
    const double total = seconds_since(start);

    std::cout << plan.actions.size() << " files, " << plan.download_bytes << " bytes, "
              << host.events << " events: check " << checked << " s, apply " << total - checked
              << " s, total " << total << " s (" << (flush ? "flush" : "no flush")
              << " before rename)\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 6 && args[0] == "tree") {
            return make_tree(args[1], args[2], args[3], std::stoull(args[4]), std::stoull(args[5]));
        }
        if (args.size() == 6 && args[0] == "install" &&
            (args[5] == "flush" || args[5] == "no-flush")) {
            return install(args[1], args[2], args[3], args[4], args[5] == "flush");
        }
        if (args.size() == 5 && args[0] == "idle") {
            return idle(args[1], args[2], args[3], args[4]);
        }
    } catch (const brimvale::LauncherError& error) {
        std::cerr << "bench_install: " << error.display() << "\n";
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "bench_install: " << error.what() << "\n";
        return 1;
    }
    std::cerr << "usage: bench_install tree ROOT ORIGIN CHANNEL COUNT BYTES\n"
                 "       bench_install install ORIGIN CHANNEL DATA_DIR RESOURCE_DIR "
                 "flush|no-flush\n"
                 "       bench_install idle ORIGIN CHANNEL DATA_DIR RESOURCE_DIR\n";
    return 2;
}
