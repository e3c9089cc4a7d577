/*
 * Exercises fetch_manifest against local HTTP servers and checks what comes back: the parsed
 * manifest, the path and User-Agent the server saw, and the error kind and message prefix of each
 * failure. The fixture serves a properly signed envelope, an HTML page, an envelope without a key,
 * two redirects and an envelope signed by another key. Separate tests with their own servers cover
 * sharing one client across threads, a refused connection, a self-signed TLS certificate and an
 * upper-case HTTP_PROXY variable. Handlers write the Seen record on server threads, and tests read
 * it under its mutex after the request has returned.
 */
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#ifdef BRIMVALE_TEST_TLS
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#endif

#include "core/build_config.hpp"
#include "core/model/error.hpp"
#include "core/transfer/http.hpp"
#include "support/local_server.hpp"
#include "support/signing.hpp"

namespace brimvale {
namespace {

using test::LocalServer;

// The path the fixture serves the good envelope at, and the path dist_url is expected to build for
// the default channel.
const std::string client_path = "/api/dist/v1/manifest/client/stable";

// Serialises an envelope of the shared test manifest signed with the dev key, which SetUp requires
// the build to trust.
std::string good_envelope_body() {
    return to_json(test::SigningKey::dev().envelope(test::manifest_json())).dump();
}

/// What a handler saw, read after the request.
struct Seen {
    // Guards both fields, because the server runs handlers on its own threads while the test reads
    // them after the call returns.
    std::mutex mutex;
    std::vector<std::string> targets;
    std::string user_agent;

    void record(const httplib::Request& request) {
        std::lock_guard lock(mutex);
        // Keeps every path in arrival order, so a test can tell whether a redirect reached the
        // good path or whether a request that should have failed early arrived at all.
        targets.push_back(request.path);
        // Only the most recent request's User-Agent is kept.
        user_agent = request.get_header_value("User-Agent");
    }
};

// Default settings except for the server address, so an empty origin lets a test build an address
// with no scheme or host.
Settings with_origin(std::optional<std::string> origin) {
    Settings settings;
    settings.server_url = std::move(origin);
    return settings;
}

// Returns the LauncherError that fetch_manifest throws. If the fetch succeeds instead, it records
// a non-fatal failure and returns an error with an empty message, so the caller's own checks still
// run and fail visibly.
LauncherError fetch_error(const HttpClient& client, const std::string& url) {
    try {
        fetch_manifest(client, url);
    } catch (const LauncherError& e) {
        return e;
    }
    ADD_FAILURE() << url << ": fetched";
    return LauncherError::message("");
}

class FetchManifest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every good envelope is signed with the dev key, so a build that trusts another key would
        // fail every fetch. Skipping here also leaves server_ empty, and the test body is not run.
        if (build::trusted_key != test::dev_public_key) {
            GTEST_SKIP() << "this build trusts another key";
        }
        auto server = std::make_unique<httplib::Server>();
        // Only this handler records into seen_, so seen_ shows which requests reached the good
        // path, including those that arrived through the moved redirect.
        server->Get(client_path, [this](const httplib::Request& req, httplib::Response& res) {
            seen_.record(req);
            res.set_content(good_envelope_body(), "application/json");
        });
        server->Get("/api/dist/v1/manifest/client/html",
                    [](const httplib::Request&, httplib::Response& res) {
                        res.set_content("<!doctype html><title>Maintenance</title>", "text/html");
                    });
        server->Get("/api/dist/v1/manifest/client/unsigned", [](const httplib::Request&,
                                                                httplib::Response& res) {
            // Has the envelope's shape but no public_key field; the test expects a decoding error
            // that names that field.
            res.set_content(R"({"algorithm":"ed25519","manifest":"e30="})", "application/json");
        });
        server->Get("/api/dist/v1/manifest/client/moved",
                    [](const httplib::Request&, httplib::Response& res) {
                        // A body on the redirect itself must not stop the request.
                        res.status = 302;
                        res.set_header("Location", client_path);
                        res.set_content("moved", "text/plain");
                    });
        server->Get("/api/dist/v1/manifest/client/gone",
                    [](const httplib::Request&, httplib::Response& res) {
                        // Redirects to the ptr path, which has no handler, so following the
                        // redirect ends in a 404 that is reported under the gone address.
                        res.set_redirect("/api/dist/v1/manifest/client/ptr");
                    });
        // The same manifest signed by a key the build does not trust, so signature checking must
        // refuse it even though it parses.
        server->Get("/api/dist/v1/manifest/client/forged", [](const httplib::Request&,
                                                              httplib::Response& res) {
            res.set_content(
                to_json(test::SigningKey::throwaway().envelope(test::manifest_json())).dump(),
                "application/json");
        });
        server_.emplace(std::move(server));
    }

    HttpClient client_;
    Seen seen_;
    // Optional so that the server is started only after the key check in SetUp; a skipped test
    // never starts one.
    std::optional<LocalServer> server_;
};

TEST_F(FetchManifest, VerifiedManifestFromTheBuiltAddress) {
    // The test expects the trailing slashes on the origin to collapse into one separator and the
    // default channel to encode as stable, giving exactly origin plus client_path.
    const Settings settings = with_origin(server_->origin() + "///");
    const std::string url =
        dist_url(settings, "/manifest/client/" + encode_path_segment(settings.channel));
    EXPECT_EQ(url, server_->origin() + client_path);

    const Manifest manifest = fetch_manifest(client_, url);
    EXPECT_EQ(manifest, parse_manifest(test::manifest_json()));
    std::lock_guard lock(seen_.mutex);
    // Exactly one request arrived, and it arrived at the path that was built.
    EXPECT_EQ(seen_.targets, std::vector<std::string>{client_path});
    EXPECT_EQ(seen_.user_agent, "BrimvaleLauncher/1.0.2");
}

// Four threads each fetch five times through the same client, so a count of 20 verified manifests
// shows the one client serves concurrent requests.
TEST_F(FetchManifest, OneClientServesSeveralThreadsAtOnce) {
    const std::string url = server_->origin() + client_path;
    std::vector<std::thread> threads;
    std::atomic<int> verified = 0;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 5; ++j) {
                // r140 is the release id in the shared test manifest, so a match means the
                // envelope was fetched, verified and parsed.
                if (fetch_manifest(client_, url).release_id == "r140") {
                    ++verified;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(verified, 20);
}

TEST_F(FetchManifest, FollowsRedirects) {
    const Manifest manifest =
        fetch_manifest(client_, server_->origin() + "/api/dist/v1/manifest/client/moved");
    EXPECT_EQ(manifest.release_id, "r140");
}

TEST_F(FetchManifest, FailuresHaveTheirKinds) {
    const std::string base = server_->origin() + "/api/dist/v1/manifest/client/";
    struct Case {
        std::string url;
        ErrorKind kind;
        std::string display_prefix;
    };
    // Only prefixes are compared, since the end of some messages comes from the HTTP or JSON
    // library.
    const Case cases[] = {
        {base + "ptr", ErrorKind::BadResponse, "bad response from " + base + "ptr: HTTP 404"},
        // The message names the address that was asked for, not where the redirect led.
        {base + "gone", ErrorKind::BadResponse, "bad response from " + base + "gone: HTTP 404"},
        {base + "html", ErrorKind::Network, "network: error decoding response body: "},
        {base + "unsigned", ErrorKind::Network,
         "network: error decoding response body: missing field `public_key`"},
        {base + "forged", ErrorKind::Message, "this launcher was built to trust "},
        {dist_url(with_origin(""), "/manifest/client/stable"), ErrorKind::Network,
         "network: invalid URL /api/dist/v1/manifest/client/stable: "},
        {"127.0.0.1:" + std::to_string(server_->port()) + client_path, ErrorKind::Network,
         "network: invalid URL "},
        {"ftp://127.0.0.1/x", ErrorKind::Network, "network: "},
    };
    // None of these cases may reach the good path, which the empty targets check after the loop
    // confirms.
    for (const auto& c : cases) {
        const LauncherError error = fetch_error(client_, c.url);
        EXPECT_EQ(error.kind(), c.kind) << c.url << ": " << error.display();
        EXPECT_EQ(error.display().substr(0, c.display_prefix.size()), c.display_prefix)
            << error.display();
    }
    std::lock_guard lock(seen_.mutex);
    EXPECT_TRUE(seen_.targets.empty());
}

TEST(FetchManifestTransport, RefusedConnectionIsANetworkError) {
    int port = 0;
    {
        LocalServer closed(std::make_unique<httplib::Server>());
        // Once closed goes out of scope, nothing listens on its port, so the connection is refused
        // instead of answered.
        port = closed.port();
    }
    const HttpClient client;
    const LauncherError error =
        fetch_error(client, "http://127.0.0.1:" + std::to_string(port) + client_path);
    EXPECT_EQ(error.kind(), ErrorKind::Network) << error.display();
}

// The certificate is made with OpenSSL, which only the Linux build has.
#ifdef BRIMVALE_TEST_TLS
// A certificate for 127.0.0.1 signed by itself, so the only thing wrong with it is that no
// built-in root vouches for it.
struct SelfSignedCertificate {
    // Both are owned by this object and freed in the destructor; copying is deleted so that they
    // are freed once.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;

    SelfSignedCertificate() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        if (key == nullptr || cert == nullptr) {
            // A certificate that cannot be built leaves nothing to test with, so the test binary
            // stops.
            std::abort();
        }
        // The value 2 stands for X.509 v3, the version that subjectAltName and other extensions
        // need.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from a minute ago to an hour ahead, so the clock cannot make it expired or not yet
        // valid.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // Issuer equal to subject makes the certificate self-signed.
        X509_set_issuer_name(cert, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* san =
            X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
        X509_add_ext(cert, san, -1);
        // X509_add_ext adds its own copy, so the local extension is freed here.
        X509_EXTENSION_free(san);
        if (X509_sign(cert, key, EVP_sha256()) == 0) {
            std::abort();
        }
    }
    SelfSignedCertificate(const SelfSignedCertificate&) = delete;
    SelfSignedCertificate& operator=(const SelfSignedCertificate&) = delete;
    ~SelfSignedCertificate() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

TEST(FetchManifestTransport, CertificateOutsideTheBuiltInRootsIsRefused) {
    const SelfSignedCertificate certificate;
    auto server = std::make_unique<httplib::SSLServer>(certificate.cert, certificate.key);
    // is_valid is false when the server could not set up TLS with this certificate and key.
    ASSERT_TRUE(server->is_valid());
    std::atomic<bool> answered = false;
    server->Get(client_path, [&answered](const httplib::Request&, httplib::Response& res) {
        answered = true;
        res.set_content(good_envelope_body(), "application/json");
    });
    LocalServer local(std::move(server));

    const HttpClient client;
    // The same local address with the https scheme.
    const LauncherError error = fetch_error(client, local.origin("https") + client_path);
    EXPECT_EQ(error.kind(), ErrorKind::Network);
    // The message is only required to contain the word certificate.
    EXPECT_NE(error.display().find("certificate"), std::string::npos) << error.display();
    // The handler must never run: the client has to refuse during the handshake, before any
    // request is sent.
    EXPECT_FALSE(answered);
}
#endif

// Windows names its environment variables without regard to case, so there is no upper-case
// name to tell apart from the lower-case one.
#ifndef _WIN32
/// Sets an environment variable for the life of the object, then restores the earlier value.
class ScopedEnv {
public:
    // Remembers any earlier value before changing it. A null value unsets the variable, which lets
    // a test make sure a variable is absent.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The value is copied into old_ before setenv or unsetenv runs, because those calls may
        // invalidate the pointer that getenv returned.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        // A variable that was absent before is removed again, not set to an empty string.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(FetchManifestTransport, UpperCaseHttpProxyIsHonouredForPlainHttp) {
    if (build::trusted_key != test::dev_public_key) {
        GTEST_SKIP() << "this build trusts another key";
    }
    // The proxy answers every request itself, whatever address it names.
    Seen seen;
    auto proxy = std::make_unique<httplib::Server>();
    // The pattern matches any path, so the proxy answers whatever URL the request names.
    proxy->Get(".*", [&seen](const httplib::Request& req, httplib::Response& res) {
        seen.record(req);
        res.set_content(good_envelope_body(), "application/json");
    });
    LocalServer local(std::move(proxy));

    // Only the upper-case name is set. The lower-case, ALL and NO variants are cleared so that
    // none of them can take over or exempt the host.
    const ScopedEnv upper("HTTP_PROXY", local.origin().c_str());
    const ScopedEnv lower("http_proxy", nullptr);
    const ScopedEnv all_upper("ALL_PROXY", nullptr);
    const ScopedEnv all_lower("all_proxy", nullptr);
    const ScopedEnv no_upper("NO_PROXY", nullptr);
    const ScopedEnv no_lower("no_proxy", nullptr);

    // The name does not resolve anywhere; only a proxy can answer for it.
    const std::string url = "http://dist.brimvale.invalid" + client_path;
    const HttpClient client;
    // The host does not resolve, so success here means the request went through the proxy.
    EXPECT_EQ(fetch_manifest(client, url).release_id, "r140");
    std::lock_guard lock(seen.mutex);
    // The expected target is the absolute URL, the form a request to a proxy takes.
    EXPECT_EQ(seen.targets, std::vector<std::string>{url});
}
#endif

} // namespace
} // namespace brimvale
