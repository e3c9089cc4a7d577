/*
 * Provides a local release backend for tests. make_patch builds zstd patch-from patches,
 * ReleaseServer serves signed manifests and blobs named by content over LocalServer, and
 * ManifestBuilder assembles a manifest while registering its files and patches on the server. A
 * test builds and publishes a manifest, points the client at origin(), and afterwards reads the
 * recorded requests. drop_next_after and slow_down shape the next blob download or all later ones,
 * and all server state sits behind one mutex because handlers run on the server's threads.
 */
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <zstd.h>

#include "core/model/digest.hpp"
#include "core/model/envelope.hpp"
#include "core/model/text.hpp"
#include "support/local_server.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"
#include "support/zstd_frame.hpp"

namespace brimvale::test {

using brimvale::sha256_hex;

#ifdef _WIN32
/// A zstd patch-from patch from `old_bytes` to `new_bytes`: one frame of `new_bytes` compressed
/// against `old_bytes` as its prefix, as the zstd command line makes it (Windows has none).
inline std::string make_patch(std::string_view old_bytes, std::string_view new_bytes) {
    // The window grows in powers of two until it covers old and new together, capped at 27. For
    // 3000 + 3000 bytes it stops at 13, since 2^13 = 8192.
    int window_log = 10; // the smallest window zstd has
    while (window_log < 27 &&
           (std::size_t{1} << window_log) < old_bytes.size() + new_bytes.size()) {
        ++window_log;
    }
    ZSTD_CCtx* context = ZSTD_createCCtx();
    // ZSTD_compressBound gives the largest size a frame of new_bytes can take, so the buffer never
    // has to grow.
    std::string patch(ZSTD_compressBound(new_bytes.size()), '\0');
    std::size_t size = 0;
    // Any failing step aborts the test process rather than returning a broken patch.
    if (context == nullptr ||
        ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log)) ||
        ZSTD_isError(ZSTD_CCtx_refPrefix(context, old_bytes.data(), old_bytes.size())) ||
        ZSTD_isError(size = ZSTD_compress2(context, patch.data(), patch.size(), new_bytes.data(),
                                           new_bytes.size()))) {
        std::abort();
    }
    ZSTD_freeCCtx(context);
    patch.resize(size);
    return patch;
}
#else
/// A zstd patch-from patch from `old_bytes` to `new_bytes`, made with the zstd command line.
inline std::string make_patch(std::string_view old_bytes, std::string_view new_bytes) {
    TempDir work;
    write_file(work / "old", old_bytes);
    write_file(work / "new", new_bytes);
    // -q silences zstd and -f lets it write over an existing output file.
    const std::string command = "zstd -q -f --patch-from=" + (work / "old").string() + " " +
                                (work / "new").string() + " -o " + (work / "patch").string();
    // A missing zstd program or a failed run ends the process instead of yielding an empty patch.
    if (std::system(command.c_str()) != 0) {
        std::abort();
    }
    return read_file(work / "patch");
}
#endif

/// A backend for one channel: serves a signed client manifest and the files and patches it names,
/// records every request, and can slow a download down.
class ReleaseServer {
public:
    struct Request {
        std::string path;
        std::string range;
    };

    ReleaseServer() {
        auto server = std::make_unique<httplib::Server>();
        // Manifests are looked up by the full request path, so one published under "client/stable"
        // answers /api/dist/v1/manifest/client/stable. Any other path gets a 404.
        server->Get("/api/dist/v1/manifest/.*",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        record(req);
                        std::lock_guard lock(mutex_);
                        const auto it = manifests_.find(req.path);
                        if (it == manifests_.end()) {
                            res.status = 404;
                            return;
                        }
                        res.set_content(it->second, "application/json");
                    });
        // The captured name is the SHA-256 hex under which add_blob registered the bytes.
        server->Get("/blob/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            std::string body;
            std::size_t piece = 0;
            std::optional<std::size_t> drop_after;
            {
                std::lock_guard lock(mutex_);
                const auto it = blobs_.find(req.matches[1]);
                if (it == blobs_.end()) {
                    res.status = 404;
                    return;
                }
                // The body and settings are copied under the lock and served outside it, so a slow
                // or broken download does not hold back other requests.
                body = it->second;
                piece = slow_piece_;
                // std::exchange makes a break happen once: only the download that reads it breaks,
                // and later ones arrive whole.
                drop_after = std::exchange(drop_after_, std::nullopt);
            }
            if (drop_after) {
                // The connection breaks after a part of the body.
                auto shared = std::make_shared<std::string>(std::move(body));
                const std::size_t cut = *drop_after;
                res.set_content_provider(
                    shared->size(), "application/octet-stream",
                    [shared, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                        // Returning false once the cut is reached ends the stream before the
                        // declared length, which the client sees as a broken connection. With a
                        // cut of 100 on a 1000-byte blob, the first call writes bytes 0 to 99 and
                        // the next call fails.
                        if (offset >= cut) {
                            return false;
                        }
                        sink.write(shared->data() + offset, cut - offset);
                        return true;
                    });
                return;
            }
            if (piece == 0) {
                res.set_content(body, "application/octet-stream");
                return;
            }
            // Slow delivery in small pieces, so a test can act between them.
            auto shared = std::make_shared<std::string>(std::move(body));
            res.set_content_provider(
                shared->size(), "application/octet-stream",
                [shared, piece](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    // Each call sends at most piece bytes after a 5ms pause, so 64 KiB sent in 1
                    // KiB pieces takes at least 64 pauses.
                    const std::size_t n = std::min(length, piece);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    sink.write(shared->data() + offset, n);
                    return true;
                });
        });
        // Every route is registered before LocalServer's constructor binds the server and starts
        // it listening.
        server_ = std::make_unique<LocalServer>(std::move(server));
    }

    std::string origin() const { return server_->origin(); }

    /// Serves `bytes` and returns its URL.
    std::string add_blob(const std::string& bytes) {
        // Blobs are named by their SHA-256, so the same bytes added twice share one URL and one
        // entry.
        const std::string name = sha256_hex(bytes);
        std::lock_guard lock(mutex_);
        blobs_[name] = bytes;
        return origin() + "/blob/" + name;
    }

    /// Publishes `manifest` (a JSON document) signed by the development key at `path`.
    void publish(const std::string& path, const nlohmann::ordered_json& manifest) {
        // The signature covers the exact text of the dump, whose key order ordered_json keeps. The
        // served document is the JSON of the signed envelope.
        const std::string text = to_json(SigningKey::dev().envelope(manifest.dump())).dump();
        std::lock_guard lock(mutex_);
        manifests_["/api/dist/v1/manifest/" + path] = text;
    }

    /// The next download breaks off after `bytes` bytes.
    void drop_next_after(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        // The setting holds until the next blob request takes it, whichever blob that request is
        // for.
        drop_after_ = bytes;
    }

    // A piece of 0, the default, serves blobs whole. Any other size slows every later blob
    // download until the value is set back to 0.
    void slow_down(std::size_t piece) {
        std::lock_guard lock(mutex_);
        slow_piece_ = piece;
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<Request> blob_requests() const {
        std::vector<Request> out;
        for (auto& r : requests()) {
            if (r.path.starts_with("/blob/")) {
                out.push_back(r);
            }
        }
        return out;
    }

private:
    void record(const httplib::Request& req) {
        std::lock_guard lock(mutex_);
        // get_header_value gives an empty string when the request has no Range header.
        requests_.push_back({req.path, req.get_header_value("Range")});
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::string> manifests_;
    std::map<std::string, std::string> blobs_;
    std::vector<Request> requests_;
    std::size_t slow_piece_ = 0;
    std::optional<std::size_t> drop_after_;
    // This member is declared last so it is destroyed first: the server stops and its thread joins
    // before the maps its handlers read go away.
    std::unique_ptr<LocalServer> server_;
};

/// Builds a client manifest document file by file.
class ManifestBuilder {
public:
    // The builder starts with every top-level key a manifest carries, so set() and entry_point()
    // replace values in place and the key order stays fixed.
    ManifestBuilder(ReleaseServer& server, std::string version) : server_(server) {
        doc_["schema"] = 1;
        doc_["product"] = "brimvale";
        doc_["channel"] = "stable";
        doc_["version"] = version;
        doc_["release_id"] = "r-" + version;
        doc_["released_at"] = "2026-12-01T00:00:00Z";
        doc_["entry_point"] = "";
        doc_["notes"] = "";
        doc_["files"] = nlohmann::ordered_json::array();
        doc_["patches"] = nlohmann::ordered_json::object();
    }

    ManifestBuilder& file(const std::string& path, const std::string& bytes, bool exec = false) {
        nlohmann::ordered_json f;
        f["path"] = path;
        f["size"] = bytes.size();
        f["sha256"] = sha256_hex(bytes);
        // Registering the bytes yields the file's URL, so the manifest names only what the server
        // really serves.
        f["url"] = server_.add_blob(bytes);
        f["exec"] = exec;
        doc_["files"].push_back(f);
        return *this;
    }
    ManifestBuilder& patch(const std::string& path, const std::string& from,
                           const std::string& to) {
        // The patch is served as a blob of its own, and from_sha256 and to_sha256 tie it to the
        // old and new contents of the file.
        const std::string bytes = make_patch(from, to);
        nlohmann::ordered_json p;
        p["path"] = path;
        p["from_sha256"] = sha256_hex(from);
        p["to_sha256"] = sha256_hex(to);
        p["size"] = bytes.size();
        p["sha256"] = sha256_hex(bytes);
        p["url"] = server_.add_blob(bytes);
        p["algorithm"] = "zstd-patch-from";
        // Patches are grouped by file path. The first patch for a path turns its null entry into
        // an array, and later ones are appended to it.
        doc_["patches"][path].push_back(p);
        return *this;
    }
    /// Offers the last file also in a compressed form of `algorithm` whose bytes are `bytes`.
    ManifestBuilder& compressed(const std::string& algorithm, const std::string& bytes) {
        nlohmann::ordered_json c;
        c["algorithm"] = algorithm;
        c["size"] = bytes.size();
        c["sha256"] = sha256_hex(bytes);
        c["url"] = server_.add_blob(bytes);
        // This changes the file added last, so a file must already have been added. A second call
        // replaces the earlier compressed form.
        doc_["files"].back()["compressed"] = c;
        return *this;
    }
    /// Sets any top-level key of the document (the signed order keys, notes, ...).
    ManifestBuilder& set(const std::string& key, nlohmann::ordered_json value) {
        doc_[key] = std::move(value);
        return *this;
    }
    ManifestBuilder& entry_point(const std::string& path) {
        doc_["entry_point"] = path;
        return *this;
    }
    // Publishing stores the manifest as it stands at that moment, so later changes to the builder
    // need another publish.
    void publish(const std::string& path = "client/stable") { server_.publish(path, doc_); }
    const nlohmann::ordered_json& doc() const { return doc_; }

private:
    ReleaseServer& server_;
    nlohmann::ordered_json doc_;
};

} // namespace brimvale::test
