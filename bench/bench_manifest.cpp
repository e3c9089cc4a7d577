// Verifying and reading a large signed manifest, next to a bare nlohmann::json::parse of the same
// payload. Usage: bench_manifest [FILES] [ROUNDS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "core/model/envelope.hpp"
#include "core/model/manifest.hpp"
#include "core/model/text.hpp"

namespace {

using brimvale::Manifest;

// Each entry's path puts 100 files in a pack directory, so i = 250 gives
// "data/pack2/chunk_250.pak" with size 1000 + 250 * 37 = 10250. Its hex string is the 32-byte
// BLAKE2b hash of that path, 64 characters long. libsodium must already be initialised when this
// runs, which main does before calling it.
Manifest make_manifest(std::size_t files) {
    Manifest m;
    m.schema = 1;
    m.product = "brimvale";
    m.channel = "stable";
    m.version = "1.4.0";
    m.release_id = "r140";
    m.released_at = "2024-05-01T12:00:00Z";
    m.entry_point = "Brimvale.exe";
    m.notes = "Balance changes and fixes.";
    unsigned char digest[32];
    for (std::size_t i = 0; i < files; ++i) {
        const std::string path =
            "data/pack" + std::to_string(i / 100) + "/chunk_" + std::to_string(i) + ".pak";
        crypto_generichash(digest, sizeof digest,
                           reinterpret_cast<const unsigned char*>(path.data()), path.size(),
                           nullptr, 0);
        const std::string sha = brimvale::to_hex(digest, sizeof digest);
        // The last field is true only for i = 0, 500, 1000 and so on. The URL ends in the same
        // hash, so every entry's URL is distinct.
        m.files.push_back(
            {path, 1000 + i * 37, sha, "https://cdn.brimvale.example/files/" + sha, i % 500 == 0});
        // total_size adds the same size as the entry above, so it equals the sum of every file's
        // size.
        m.total_size += 1000 + i * 37;
        // Every tenth file has a patch from the previous release.
        if (i % 10 == 0) {
            m.patches["1.3.0"].push_back({path, sha, sha, 200 + i, sha,
                                          "https://cdn.brimvale.example/patches/" + sha,
                                          "zstd-patch-from"});
        }
    }
    return m;
}

// The machine may be shared, so the figures are the thread's own CPU time rather than wall time.
double cpu_ms() {
    timespec now{};
    // The result converts seconds and nanoseconds to milliseconds, so 2 s plus 500000000 ns gives
    // 2500 ms.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

/// Best CPU time of `rounds` runs, in milliseconds.
double best_ms(int rounds, const std::function<void()>& run) {
    // Starting at 1e300 lets the first round always replace it. A `rounds` of zero or less returns
    // 1e300.
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const double start = cpu_ms();
        run();
        best = std::min(best, cpu_ms() - start);
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    // Unparsable text reads as 0 files and 0 rounds.
    const std::size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (sodium_init() < 0) {
        return 1;
    }

    // The payload is serialised once. Every timed run parses or verifies this same string.
    const std::string payload = to_json(make_manifest(files)).dump();
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    // A fresh key pair is made on each run, so only the signature differs from run to run.
    crypto_sign_keypair(public_key, secret_key);
    std::string signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         secret_key);
    const std::string key_text = brimvale::encode_base64(
        std::string_view(reinterpret_cast<const char*>(public_key), sizeof public_key));
    // The envelope carries the algorithm name, the Base64 public key, the Base64 payload and the
    // Base64 signature. verify_envelope is also given the same key text that the envelope carries.
    const brimvale::Envelope envelope{"ed25519", key_text, brimvale::encode_base64(payload),
                                      brimvale::encode_base64(signature)};

    std::size_t sink = 0;
    const double bare = best_ms(rounds, [&] { sink += nlohmann::json::parse(payload).size(); });
    const double strict =
        best_ms(rounds, [&] { sink += brimvale::parse_manifest(payload).files.size(); });
    const double verify = best_ms(
        rounds, [&] { sink += brimvale::verify_envelope(envelope, key_text).files.size(); });
    // This measures only Base64 decoding of the envelope's manifest and the detached Ed25519
    // check, with no JSON reading. It adds 1 when the signature holds.
    const double signature_only = best_ms(rounds, [&] {
        const auto bytes = brimvale::decode_base64(envelope.manifest);
        sink +=
            crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                        reinterpret_cast<const unsigned char*>(bytes->data()),
                                        bytes->size(), public_key) == 0;
    });

    std::printf("manifest: %zu files, %zu patches, payload %.2f MiB, best CPU time of %d rounds\n",
                files, files / 10 + (files % 10 != 0),
                static_cast<double>(payload.size()) / 1048576.0, rounds);
    std::printf("  nlohmann::json::parse (bare, peer)   %8.2f ms\n", bare);
    // Both ratios divide by the bare parse time, so 2.00x means twice the CPU time of
    // nlohmann::json::parse.
    std::printf("  parse_manifest (strict reader)       %8.2f ms  %.2fx bare\n", strict,
                strict / bare);
    std::printf("  Base64 decode + Ed25519 verify only  %8.2f ms\n", signature_only);
    std::printf("  verify_envelope (all steps)          %8.2f ms  %.2fx bare\n", verify,
                verify / bare);
    // A zero sink exits with 1.
    return sink == 0 ? 1 : 0;
}
