// Downloads against a real HTTP server on the loopback interface that can misbehave on purpose.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/model/digest.hpp"
#include "core/model/error.hpp"
#include "core/model/text.hpp"
#include "core/transfer/download.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Deterministic test bytes: each byte is (i * 7 + seed * 13 + 3) mod 251, so values stay within 0
// to 250 and different seeds give different contents and digests. For seed 1, byte 0 is (0 + 13 +
// 3) % 251 = 16.
std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + seed * 13 + 3) % 251);
    }
    return bytes;
}

// Runs the action and returns the LauncherError it threw, or nullopt when it returned normally;
// any other exception passes through to the test.
template <class F> std::optional<LauncherError> error_of(F&& action) {
    try {
        action();
    } catch (const LauncherError& error) {
        return error;
    }
    return std::nullopt;
}

// How a route answers a request that carries a Range header; only Honour ever starts the body at
// an offset.
enum class RangeMode {
    Honour,        // 206 with the rest of the file
    Ignore,        // 200 with the whole file
    AlwaysPartial, // 206 with the whole file, asked for a range or not
};

// How the server answers for one path.
struct Route {
    // Zero or empty in any field below turns that fault off, so a Route with only content set
    // serves the whole file and honours ranges.
    std::string content{};
    RangeMode range = RangeMode::Honour;
    int status = 0;              // a fixed error status instead of the content
    std::string redirect{};      // a path to redirect to instead of the content
    std::size_t first_piece = 0; // send this many bytes on their own, pause, then the rest
    std::size_t drop_after = 0;  // close the connection after this many bytes
    std::size_t stall_after = 0; // send this many bytes, then nothing more
    bool stall_head = false;     // answer nothing at all, the connection held open
    bool stall_body = false;     // send the head, then nothing
};

// One record per request the server handled, kept even for unknown paths and stalled answers;
// remote_port lets a test tell whether requests shared one connection.
struct Seen {
    std::string path;
    std::string range; // empty when the request had no Range header
    int remote_port;
};

// cpp-httplib on 127.0.0.1, on a port the system picks, with fault modes per route.
class FaultServer {
public:
    // The keep-alive settings let a client reuse a connection for many requests. Binding happens
    // before listening so that port_ is known before any test calls url().
    FaultServer() {
        server_.set_keep_alive_max_count(1000);
        server_.set_keep_alive_timeout(2);
        // Every GET path goes to handle(), which answers 404 itself for paths without a route.
        server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            handle(request, response);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = test::listen_in_background(server_);
    }
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;
    // stopping_ is set under the mutex before the wake, so a handler blocked in
    // hold_until_stopped() or in send()'s stall sees it through its predicate and returns. The
    // listening thread can then finish, and join() returns.
    ~FaultServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        server_.stop();
        thread_.join();
    }

    // Replaces any earlier route for the same path. handle() copies the route under the lock, so a
    // change affects the next request and never a response already being sent.
    void route(const std::string& path, Route how) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(how);
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Returns a copy taken under the lock, so a test can inspect it while handler threads keep
    // appending.
    std::vector<Seen> requests() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    /// Waits until `count` requests have arrived; false if they have not within 30 s.
    bool wait_for_requests(std::size_t count) {
        // The predicate also covers requests that arrived before the call and any spurious
        // wakeups; the lock is released while waiting so handlers can record new requests.
        std::unique_lock lock(mutex_);
        return seen_changed_.wait_for(lock, 30s, [&] { return seen_.size() >= count; });
    }

private:
    // Records the request before anything else, even for stalled or unknown routes, so
    // wait_for_requests() sees a request whose answer never comes.
    void handle(const httplib::Request& request, httplib::Response& response) {
        const std::string range = request.get_header_value("Range");
        Route how;
        {
            std::lock_guard lock(mutex_);
            seen_.push_back({request.path, range, request.remote_port});
            seen_changed_.notify_all();
            const auto found = routes_.find(request.path);
            if (found == routes_.end()) {
                response.status = 404;
                return;
            }
            // The route is copied so the rest of the answer runs without the lock, which stalling
            // handlers and the destructor both need.
            how = found->second;
        }
        // Nothing is sent until the server stops; the 503 only closes out a handler that was held.
        if (how.stall_head) {
            hold_until_stopped();
            response.status = 503;
            return;
        }
        // cpp-httplib would cut the body to the requested range by itself; here the route decides
        // how a Range request is answered. The request object is not const where it was made.
        const_cast<httplib::Request&>(request).ranges.clear();

        // A redirect wins over a status and over content. The target is built with this server's
        // own port.
        if (!how.redirect.empty()) {
            response.set_redirect(url(how.redirect));
            return;
        }
        if (how.status != 0) {
            response.status = how.status;
            response.set_content("no such file here", "text/plain");
            return;
        }
        std::size_t offset = 0;
        // Only the open-ended form "bytes=N-" is honoured; any other form falls through to a full
        // answer. For "bytes=400-", substr(6, 10 - 7) gives "400", so the body starts at 400 and
        // Content-Range reads "bytes 400-999/1000" for 1000 bytes.
        if (how.range == RangeMode::Honour && range.starts_with("bytes=") && range.ends_with("-")) {
            offset = std::stoull(range.substr(6, range.size() - 7));
            response.status = 206;
            response.set_header("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                                     std::to_string(how.content.size() - 1) + "/" +
                                                     std::to_string(how.content.size()));
        } else {
            // AlwaysPartial answers 206 with the whole file and no Content-Range; Ignore answers
            // 200 with the whole file.
            response.status = how.range == RangeMode::AlwaysPartial ? 206 : 200;
        }
        // Shared ownership keeps the body alive after handle() returns, for as long as the
        // provider lambda that holds a copy of the pointer exists.
        auto body = std::make_shared<const std::string>(how.content.substr(offset));
        // The head goes out with the full length advertised, then the provider blocks until stop;
        // returning false ends the response without a body.
        if (how.stall_body) {
            response.set_content_provider(body->size(), "application/octet-stream",
                                          [this](std::size_t, std::size_t, httplib::DataSink&) {
                                              hold_until_stopped();
                                              return false;
                                          });
            return;
        }
        // An empty body is set as plain content instead of going through a content provider.
        if (body->empty()) {
            response.set_content("", "application/octet-stream");
            return;
        }
        response.set_content_provider(
            body->size(), "application/octet-stream",
            [this, body, how](std::size_t, std::size_t, httplib::DataSink& sink) {
                // send() ignores the offset and length it is passed and writes its whole share in
                // one call, so each response is produced by a single provider call.
                return send(*body, how, sink);
            });
    }

    // end is the body size cut to the first nonzero fault limit. Example: a 1000-byte body with
    // first_piece 100 and drop_after 300 writes 100 bytes, pauses, writes 200, and returns false.
    // The pause lets the client see the first piece on its own, which is why the first progress
    // call in many tests reports 100.
    bool send(const std::string& body, const Route& how, httplib::DataSink& sink) {
        std::size_t end = body.size();
        if (how.drop_after != 0) {
            end = std::min(end, how.drop_after);
        }
        if (how.stall_after != 0) {
            end = std::min(end, how.stall_after);
        }
        std::size_t sent = 0;
        // A first piece that is not shorter than end is ignored, and everything goes out in one
        // write.
        if (how.first_piece != 0 && how.first_piece < end) {
            sink.write(body.data(), how.first_piece);
            sent = how.first_piece;
            std::this_thread::sleep_for(100ms);
        }
        sink.write(body.data() + sent, end - sent);
        // The stall only happens when bytes were actually held back; a stall_after at or beyond
        // the body size sends everything normally.
        if (how.stall_after != 0 && end < body.size()) {
            // Hold the connection open without sending, until the server stops (10 s at most).
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, 10s, [this] { return stopping_; });
        }
        // false makes cpp-httplib treat the provider as failed and close the connection short of
        // the advertised length, which the client sees as a cut transfer.
        return end == body.size();
    }

    // Keeps a connection open without sending anything, until the server stops (60 s at most).
    void hold_until_stopped() {
        // Shares mutex_ and wake_ with the destructor, which is the only place that sets
        // stopping_.
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, 60s, [this] { return stopping_; });
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Guards routes_, seen_ and stopping_. It is mutable so that the const requests() can lock it.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    // Signalled on each recorded request, for wait_for_requests(); wake_ is signalled only on
    // stop.
    std::condition_variable seen_changed_;
    bool stopping_ = false;
    std::map<std::string, Route> routes_;
    std::vector<Seen> seen_;
};

// Each test gets a fresh temporary directory and its own FaultServer; calls collects every
// progress report as (done, total).
class DownloadTest : public ::testing::Test {
protected:
    // A nested directory that does not exist yet; Downloader is expected to create it.
    std::filesystem::path cache_dir() const { return temp / "cache" / "downloads"; }

    // The callback captures this, so it appends to the fixture's calls for as long as the fixture
    // lives.
    DownloadProgress recorder() {
        return [this](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
    }

    // Fetches `content` served at "/f" with its own digest and size.
    std::filesystem::path fetch(Downloader& downloader, const std::string& content) {
        return downloader.fetch(server.url("/f"), sha256_hex(content), content.size(), recorder(),
                                cancel);
    }

    test::TempDir temp;
    FaultServer server;
    Calls calls;
    // Atomic because it is raised from progress callbacks and from the test thread while a fetch
    // runs on another thread.
    std::atomic<bool> cancel{false};
};

// Resuming: what is in the cache before, how the server answers, what is asked and reported.
struct ResumeCase {
    const char* name;
    std::optional<std::string> cached; // cache file content before the fetch
    RangeMode range;
    const char* path;             // path fetched ("/r" redirects to "/f")
    std::string expected_range;   // Range header of the request for "/f"
    // With first_piece 100, this is the cached bytes kept plus 100 when resuming, or 100 when the
    // download starts over.
    std::uint64_t first_progress; // bytes on disk at the first progress call
};

// The 1000-byte file most tests download; its digest names its cache file.
const std::string file_1000 = pattern(1000, 1);

class ResumeTest : public DownloadTest, public ::testing::WithParamInterface<ResumeCase> {};

// Places the case's cache file, serves /f in two pieces (100 bytes, pause, rest), and checks the
// request that reached /f and the progress reports. The final file must be exactly file_1000 in
// every case, whatever was cached before.
TEST_P(ResumeTest, DownloadsAndVerifies) {
    const ResumeCase& c = GetParam();
    const std::string digest = sha256_hex(file_1000);
    const std::filesystem::path part = cache_dir() / (digest + ".part");
    if (c.cached) {
        test::write_file(part, *c.cached);
    }
    server.route("/f", {.content = file_1000, .range = c.range, .first_piece = 100});
    server.route("/r", {.redirect = "/f"});

    Downloader downloader(cache_dir());
    const auto result =
        downloader.fetch(server.url(c.path), digest, file_1000.size(), recorder(), cancel);

    EXPECT_EQ(result, part);
    EXPECT_EQ(test::read_file(part), file_1000);
    const auto seen = server.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().path, "/f");
    EXPECT_EQ(seen.back().range, c.expected_range);
    // A fetch of /r costs one extra request: the redirect, then /f.
    EXPECT_EQ(seen.size(), std::string(c.path) == "/f" ? 1u : 2u);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), std::make_pair(c.first_progress, std::uint64_t{1000}));
    EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{1000}, std::uint64_t{1000}));
    // Pairs compare by done first, so this checks that reported progress never goes backwards.
    EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end()));
}

// A 400-byte prefix is resumed with "bytes=400-" (first report 400 + 100 = 500), also behind a
// redirect. When the server ignores the range, the download starts over (first report 100). Cache
// files that are too long, or full length with wrong bytes, are not resumed (no Range). A 206 that
// was not asked for is taken as the whole file.
INSTANTIATE_TEST_SUITE_P(
    Download, ResumeTest,
    ::testing::Values(
        ResumeCase{"NoCacheFile", std::nullopt, RangeMode::Honour, "/f", "", 100},
        ResumeCase{"PartialResumed", file_1000.substr(0, 400), RangeMode::Honour, "/f",
                   "bytes=400-", 500},
        ResumeCase{"PartialRangeIgnored", file_1000.substr(0, 400), RangeMode::Ignore, "/f",
                   "bytes=400-", 100},
        ResumeCase{"PartialBehindRedirect", file_1000.substr(0, 400), RangeMode::Honour, "/r",
                   "bytes=400-", 500},
        ResumeCase{"LongerThanExpected", pattern(1200, 2), RangeMode::Honour, "/f", "", 100},
        ResumeCase{"FullLengthWrongContent", pattern(1000, 3), RangeMode::Honour, "/f", "", 100},
        ResumeCase{"PartialAnswerWithoutRange", std::nullopt, RangeMode::AlwaysPartial, "/f", "",
                   100}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A cache file of full length with the right digest is returned without any request, after one
// report of 1000 of 1000.
TEST_F(DownloadTest, FinishedFileNeedsNoRequest) {
    const std::string digest = sha256_hex(file_1000);
    test::write_file(cache_dir() / (digest + ".part"), file_1000);
    server.route("/f", {.content = file_1000});

    Downloader downloader(cache_dir());
    EXPECT_EQ(fetch(downloader, file_1000), cache_dir() / (digest + ".part"));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(calls, (Calls{{1000, 1000}}));
}

// A failed status creates no cache file. When a partial file exists, the range is still asked for,
// the 400 bytes stay untouched, and no progress is reported because no body bytes arrived.
TEST_F(DownloadTest, ErrorStatusLeavesCacheFileAsItWas) {
    const std::string digest = sha256_hex(file_1000);
    const std::filesystem::path part = cache_dir() / (digest + ".part");
    server.route("/f", {.status = 404});
    Downloader downloader(cache_dir());

    auto error = error_of([&] { fetch(downloader, file_1000); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(), "bad response from " + server.url("/f") + ": HTTP 404");
    EXPECT_FALSE(std::filesystem::exists(part));

    test::write_file(part, file_1000.substr(0, 400));
    error = error_of([&] { fetch(downloader, file_1000); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ErrorKind::BadResponse);
    EXPECT_EQ(test::read_file(part), file_1000.substr(0, 400));
    EXPECT_EQ(server.requests().back().range, "bytes=400-");
    EXPECT_TRUE(calls.empty());
}

// The server sends 1200 bytes for an expected 1000. The download keeps reading past the expected
// size (the last report is 1200 of 1200), the digest then fails, and the cache file is removed.
TEST_F(DownloadTest, MoreBytesThanExpectedFailTheDigest) {
    const std::string served = pattern(1200, 4);
    const std::string expected = served.substr(0, 1000);
    server.route("/f", {.content = served, .first_piece = 100});
    Downloader downloader(cache_dir());

    const auto error = error_of([&] {
        downloader.fetch(server.url("/f"), sha256_hex(expected), 1000, recorder(), cancel);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(), server.url("/f") + " hash mismatch: expected " +
                                    sha256_hex(expected) + ", got " + sha256_hex(served));
    EXPECT_FALSE(std::filesystem::exists(cache_dir() / (sha256_hex(expected) + ".part")));
    EXPECT_EQ(calls.front(), std::make_pair(std::uint64_t{100}, std::uint64_t{1000}));
    EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{1200}, std::uint64_t{1200}));
}

// The empty file still leaves a zero-byte cache file, named by the digest of the empty string,
// with no progress calls.
TEST_F(DownloadTest, EmptyFile) {
    server.route("/f", {.content = ""});
    Downloader downloader(cache_dir());

    const auto result = fetch(downloader, "");
    EXPECT_EQ(result, cache_dir() / (sha256_hex("") + ".part"));
    EXPECT_TRUE(std::filesystem::exists(result));
    EXPECT_EQ(std::filesystem::file_size(result), 0u);
    EXPECT_TRUE(calls.empty());
}

// Digests are compared as strings: an upper-case expected digest differs from the computed
// lower-case hex, so the full download fails and its cache file is removed.
TEST_F(DownloadTest, UpperCaseDigestNeverMatches) {
    std::string digest = sha256_hex(file_1000);
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    server.route("/f", {.content = file_1000});
    Downloader downloader(cache_dir());

    const auto error =
        error_of([&] { downloader.fetch(server.url("/f"), digest, 1000, recorder(), cancel); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(), server.url("/f") + " hash mismatch: expected " + digest + ", got " +
                                    sha256_hex(file_1000));
    EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{1000}, std::uint64_t{1000}));
    EXPECT_FALSE(std::filesystem::exists(cache_dir() / (digest + ".part")));
}

// A digest containing path separators must not place a file outside the cache; after the mismatch,
// the cache directory is left empty.
TEST_F(DownloadTest, DigestThatIsNoFileNameStaysInTheCache) {
    const std::string digest = "../../escaped";
    server.route("/f", {.content = file_1000});
    Downloader downloader(cache_dir());

    const auto error =
        error_of([&] { downloader.fetch(server.url("/f"), digest, 1000, recorder(), cancel); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ErrorKind::HashMismatch);
    EXPECT_FALSE(std::filesystem::exists(temp / "escaped.part"));
    EXPECT_TRUE(std::filesystem::is_empty(cache_dir()));
}

// An interrupted transfer keeps its bytes, and the next fetch resumes from them.
struct InterruptCase {
    const char* name;
    Route fault;
    std::chrono::seconds stall_limit;
    bool cancel_after_first_piece;
    ErrorKind kind;
    // Bytes that must be on disk after the failure, and the offset the next fetch resumes from.
    std::uint64_t kept;
};

class InterruptTest : public DownloadTest, public ::testing::WithParamInterface<InterruptCase> {};

// First fetch fails in the case's way; the second, against a healthy route, must resume from
// exactly the kept bytes.
TEST_P(InterruptTest, NextFetchResumes) {
    const InterruptCase& c = GetParam();
    Route fault = c.fault;
    fault.content = file_1000;
    server.route("/f", fault);
    // The case's stall_limit is the second of the three limits; the Stalled case uses 1 s so the
    // held connection ends quickly.
    Downloader downloader(cache_dir(), {5s, c.stall_limit, 0s});
    const DownloadProgress progress = [&](std::uint64_t done, std::uint64_t total) {
        calls.emplace_back(done, total);
        // Raised during the first progress report, which comes after the first 100-byte piece, so
        // the cancel leaves exactly 100 bytes.
        if (c.cancel_after_first_piece) {
            cancel = true;
        }
    };
    const std::string digest = sha256_hex(file_1000);

    const auto error =
        error_of([&] { downloader.fetch(server.url("/f"), digest, 1000, progress, cancel); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.kind) << error->display();
    if (c.cancel_after_first_piece) {
        EXPECT_EQ(error->display(), "cancelled");
    }
    const auto part = cache_dir() / (digest + ".part");
    EXPECT_EQ(test::read_file(part), file_1000.substr(0, c.kept));
    EXPECT_EQ(calls.back(), std::make_pair(c.kept, std::uint64_t{1000}));

    // Reset before the second fetch; with first_piece 100 again, its first report is kept + 100,
    // e.g. 300 + 100 = 400.
    cancel = false;
    calls.clear();
    server.route("/f", {.content = file_1000, .first_piece = 100});
    EXPECT_EQ(fetch(downloader, file_1000), part);
    EXPECT_EQ(test::read_file(part), file_1000);
    EXPECT_EQ(server.requests().back().range, "bytes=" + std::to_string(c.kept) + "-");
    EXPECT_EQ(calls.front(), std::make_pair(c.kept + 100, std::uint64_t{1000}));
    EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{1000}, std::uint64_t{1000}));
}

// A dropped connection and a stall after 300 bytes are Network errors keeping 300 bytes; a cancel
// after the first piece is a Message error reading "cancelled" and keeping 100.
INSTANTIATE_TEST_SUITE_P(
    Download, InterruptTest,
    ::testing::Values(InterruptCase{"ConnectionDropped",
                                    {.first_piece = 100, .drop_after = 300},
                                    60s,
                                    false,
                                    ErrorKind::Network,
                                    300},
                      InterruptCase{"Stalled",
                                    {.first_piece = 100, .stall_after = 300},
                                    1s,
                                    false,
                                    ErrorKind::Network,
                                    300},
                      InterruptCase{
                          "Cancelled", {.first_piece = 100}, 60s, true, ErrorKind::Message, 100}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(DownloadTest, CancelEndsATransferWhoseServerSendsNothing) {
    const std::vector<std::pair<const char*, Route>> quiet_servers = {
        {"no answer at all", {.content = file_1000, .stall_head = true}},
        {"a head and no body", {.content = file_1000, .stall_body = true}},
    };
    // The server keeps every request across both rounds, so the expected count grows by one per
    // round.
    std::size_t requests = 0;
    for (const auto& [name, route] : quiet_servers) {
        SCOPED_TRACE(name);
        server.route("/f", route);
        // The default limits: only the cancel can end the transfer before a minute has passed.
        Downloader downloader(cache_dir());
        cancel = false;
        auto result = std::async(std::launch::async,
                                 [&] { return error_of([&] { fetch(downloader, file_1000); }); });
        // Waits until this round's request has reached the server, so the cancel arrives while the
        // transfer is waiting on a silent connection.
        ASSERT_TRUE(server.wait_for_requests(++requests));
        cancel = true;
        // A deadline for a hung test, not a measure of time: the cancel ends it at once.
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        const auto error = result.get();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->display(), "cancelled");
    }
    // Neither quiet server sent a body byte, so no progress was ever reported.
    EXPECT_TRUE(calls.empty());
}

// Downloads under a rate limit are paused and resumed many times over: every byte still arrives
// once and in order, and a cancel still ends them, also while they are held back.
TEST_F(DownloadTest, ALimitedRunDeliversEveryByteAndEndsWhenCancelled) {
    // Three files of `size` at once under `rate`; the cancel is raised once the first has a
    // tenth of its bytes when `cancel_early`.
    const auto run = [&](std::uint64_t rate, std::size_t size, unsigned seed, bool cancel_early) {
        std::vector<std::string> files;
        std::vector<DownloadJob> jobs;
        for (unsigned i = 0; i < 3; ++i) {
            files.push_back(pattern(size, seed + i));
            const std::string path = "/limited" + std::to_string(seed + i);
            server.route(path, {.content = files.back()});
            jobs.push_back({server.url(path), sha256_hex(files.back()), size});
        }
        HttpLimits limits = Downloader::default_limits;
        limits.max_rate = rate;
        Downloader downloader(cache_dir(), limits);
        // The last argument lets three transfers run at once, so all three share the rate limit.
        DownloadQueue queue(downloader, jobs, cancel, 3);
        // With cancel_early, the first report of at least a tenth of the size raises the cancel;
        // for 200,000 bytes that is at 20,000.
        const DownloadProgress progress = [&](std::uint64_t done, std::uint64_t) {
            if (cancel_early && done >= size / 10) {
                cancel = true;
            }
        };
        std::vector<std::optional<LauncherError>> errors;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            // The comparison runs inside error_of, so a failed take is recorded as that job's
            // error instead of ending the loop.
            errors.push_back(
                error_of([&] { EXPECT_EQ(test::read_file(queue.take(i, progress)), files[i]); }));
        }
        return std::make_pair(files, errors);
    };

    // 180 kB at 100 kB/s: pieces of 25 kB, each held back a quarter of a second.
    for (const auto& error : run(100'000, 60'000, 30, false).second) {
        // The streamed message is only built when the expectation fails, and only then is error
        // set.
        EXPECT_FALSE(error) << error->display();
    }

    // 600 kB at 20 kB/s would take half a minute; the cancel comes after 20 kB.
    auto ended = std::async(std::launch::async, [&] { return run(20'000, 200'000, 40, true); });
    // A deadline for a hung test, not a measure of time: the cancel ends the run at once.
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
    const auto [files, errors] = ended.get();
    for (std::size_t i = 0; i < files.size(); ++i) {
        ASSERT_TRUE(errors[i]) << i;
        EXPECT_EQ(errors[i]->display(), "cancelled");
        // What was written stays for the next run, and is the start of the file.
        const auto part = cache_dir() / (sha256_hex(files[i]) + ".part");
        // A job cancelled before writing anything may leave no cache file; that counts as nothing
        // kept.
        const std::string kept = std::filesystem::exists(part) ? test::read_file(part) : "";
        EXPECT_LT(kept.size(), files[i].size());
        EXPECT_EQ(kept, files[i].substr(0, kept.size()));
    }
}

// After the first job fails, later takes throw the same error without a request, so the server
// only ever sees /missing.
TEST_F(DownloadTest, AFailedDownloadStopsTheQueueFromStartingMore) {
    const std::string second = pattern(500, 5);
    server.route("/missing", {.status = 404});
    server.route("/second", {.content = second});
    server.route("/third", {.content = file_1000});
    Downloader downloader(cache_dir());
    // One transfer at a time: the second could start only after the first has failed.
    DownloadQueue queue(downloader,
                        {{server.url("/missing"), sha256_hex(file_1000), 1000},
                         {server.url("/second"), sha256_hex(second), second.size()},
                         {server.url("/third"), sha256_hex(file_1000), 1000}},
                        cancel, 1);

    const auto failed = error_of([&] { queue.take(0, recorder()); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), ErrorKind::BadResponse);
    for (const std::size_t later : {1u, 2u}) {
        const auto error = error_of([&] { queue.take(later, recorder()); });
        ASSERT_TRUE(error) << "download " << later << " started after a failure";
        EXPECT_EQ(error->display(), failed->display());
    }
    const auto seen = server.requests();
    // A single request proves neither later job was started, not even in the background.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/missing");
    EXPECT_TRUE(calls.empty());
}

// Five fetches through one Downloader must all come from one client port, showing one kept-alive
// connection carried them.
TEST_F(DownloadTest, OneConnectionServesEveryFetch) {
    Downloader downloader(cache_dir());
    std::vector<std::string> files;
    for (unsigned i = 0; i < 5; ++i) {
        files.push_back(pattern(1000 + i, 10 + i));
        server.route("/f" + std::to_string(i), {.content = files.back()});
    }
    // The second file resumes; the Range header must not stay on the requests after it.
    test::write_file(cache_dir() / (sha256_hex(files[1]) + ".part"), files[1].substr(0, 10));

    for (unsigned i = 0; i < files.size(); ++i) {
        const auto result =
            downloader.fetch(server.url("/f" + std::to_string(i)), sha256_hex(files[i]),
                             files[i].size(), recorder(), cancel);
        EXPECT_EQ(test::read_file(result), files[i]);
    }

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 5u);
    std::set<int> ports;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        ports.insert(seen[i].remote_port);
        // Only the second request carries a Range header; the others must not inherit it.
        EXPECT_EQ(seen[i].range, i == 1 ? "bytes=10-" : "") << seen[i].path;
    }
    EXPECT_EQ(ports.size(), 1u);
}

// An address that fails and a copy of the tree behind it: which failures move on to the copy,
// and how the copy is asked (a transfer cut off resumes there).
struct FallbackCase {
    const char* name;
    Route first;
    bool moves_on;
    // Empty when the copy is asked for the whole file.
    std::string second_range; // Range header of the request at the copy
};

// The copy runs as a second FaultServer on its own port, with the same path.
class FallbackTest : public DownloadTest, public ::testing::WithParamInterface<FallbackCase> {
protected:
    FaultServer mirror;
};

TEST_P(FallbackTest, TriesTheCopyOnlyWhenItMayHelp) {
    const FallbackCase& c = GetParam();
    server.route("/files/f", c.first);
    mirror.route("/files/f", {.content = file_1000});
    Downloader downloader(cache_dir());
    // The fourth element of the job lists the other addresses to try.
    DownloadQueue queue(
        downloader,
        {{server.url("/files/f"), sha256_hex(file_1000), 1000, {mirror.url("/files/f")}}}, cancel);
    std::vector<std::string> notes;
    // The extra callback collects each note the queue writes when it moves on to another address.
    const auto take = [&] {
        return queue.take(0, recorder(), [&](const std::string& line) { notes.push_back(line); });
    };

    // A failure that does not move on (403 here) ends the take at once: the copy gets no request
    // and no note is written.
    if (!c.moves_on) {
        const auto error = error_of(take);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ErrorKind::BadResponse);
        EXPECT_TRUE(mirror.requests().empty());
        EXPECT_TRUE(notes.empty());
        return;
    }
    const auto result = take();
    EXPECT_EQ(test::read_file(result), file_1000);
    const auto seen = mirror.requests();
    ASSERT_EQ(seen.size(), 1u);
    // A transfer cut at 400 bytes resumes at the copy with "bytes=400-"; the other failures ask
    // the copy for the whole file.
    EXPECT_EQ(seen[0].range, c.second_range);
    // Exactly one note, naming the failed address, the reason in brackets, and the address tried
    // next.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].starts_with("could not download " + server.url("/files/f") + " ("))
        << notes[0];
    EXPECT_TRUE(notes[0].ends_with("); trying " + mirror.url("/files/f"))) << notes[0];
}

// Flips the low bit of the middle byte (index 500 of 1000), keeping the size while changing the
// digest.
std::string damaged(std::string bytes) {
    bytes[bytes.size() / 2] ^= 0x01;
    return bytes;
}

// Server errors, missing files, damaged content and cut-off transfers move on to the copy; 403
// does not.
INSTANTIATE_TEST_SUITE_P(
    Failures, FallbackTest,
    ::testing::Values(FallbackCase{"server_error", {.status = 500}, true, ""},
                      FallbackCase{"missing", {.status = 404}, true, ""},
                      FallbackCase{"damaged", {.content = damaged(file_1000)}, true, ""},
                      FallbackCase{
                          "cut_off", {.content = file_1000, .drop_after = 400}, true, "bytes=400-"},
                      FallbackCase{"forbidden", {.status = 403}, false, ""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Three addresses fail in turn: a 503, a digest mismatch, and a server with no routes that answers
// 404. The error thrown is the last one, while each earlier failure leaves a note.
TEST_F(DownloadTest, TheLastAddressesErrorIsReported) {
    FaultServer damaging;
    FaultServer lacking;
    server.route("/files/f", {.status = 503});
    damaging.route("/files/f", {.content = damaged(file_1000)});
    Downloader downloader(cache_dir());
    DownloadQueue queue(downloader,
                        {{server.url("/files/f"),
                          sha256_hex(file_1000),
                          1000,
                          {damaging.url("/files/f"), lacking.url("/files/f")}}},
                        cancel);
    std::vector<std::string> notes;
    const auto error = error_of([&] {
        queue.take(0, recorder(), [&](const std::string& line) { notes.push_back(line); });
    });
    ASSERT_TRUE(error);
    ASSERT_EQ(error->kind(), ErrorKind::BadResponse);
    EXPECT_EQ(std::get<LauncherError::BadResponse>(error->detail()).url, lacking.url("/files/f"));
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[0].find("503"), std::string::npos) << notes[0];
    // The second note comes from the digest mismatch, so it contains the expected digest.
    EXPECT_NE(notes[1].find(sha256_hex(file_1000)), std::string::npos) << notes[1];
}

// The fifth element marks the first job replaceable. Its failure does not stop the queue: after
// replace(), the same slot downloads the new job and the next job still runs.
TEST_F(DownloadTest, AReplaceableDownloadFailsAloneAndIsReplaced) {
    const std::string second = pattern(500, 5);
    server.route("/patch", {.status = 404});
    server.route("/whole", {.content = file_1000});
    server.route("/second", {.content = second});
    Downloader downloader(cache_dir());
    DownloadQueue queue(downloader,
                        {{server.url("/patch"), sha256_hex("a patch"), 7, {}, true},
                         {server.url("/second"), sha256_hex(second), second.size()}},
                        cancel, 1);

    const auto failed = error_of([&] { queue.take(0, recorder()); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), ErrorKind::BadResponse);
    queue.replace(0, {server.url("/whole"), sha256_hex(file_1000), 1000});
    EXPECT_EQ(test::read_file(queue.take(0, recorder())), file_1000);
    EXPECT_EQ(test::read_file(queue.take(1, recorder())), second);
}

// A loopback port that was free a moment ago and has nobody listening on it.
int closed_port() {
    // The server is destroyed when the function returns, leaving a port that had just been free
    // with nobody listening; another program may take it in between.
    const test::LocalServer closed(std::make_unique<httplib::Server>());
    return closed.port();
}

// A refused connection, a malformed URL and an unsupported scheme all come out as Network errors,
// and none of them leaves anything in the cache.
TEST_F(DownloadTest, TransportFailuresAreNetworkErrors) {
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/f";
    Downloader downloader(cache_dir());
    for (const std::string& url :
         {refused, std::string("http://[not a host/f"), std::string("ftp://127.0.0.1/f")}) {
        const auto error = error_of(
            [&] { downloader.fetch(url, sha256_hex(file_1000), 1000, recorder(), cancel); });
        ASSERT_TRUE(error) << url;
        EXPECT_EQ(error->kind(), ErrorKind::Network) << url;
        EXPECT_TRUE(error->display().starts_with("network: ")) << error->display();
    }
    EXPECT_TRUE(std::filesystem::is_empty(cache_dir()));
}

// A directory where the cache file belongs makes the write fail; the Io error names that path as
// display_text shows it.
TEST_F(DownloadTest, CacheFileThatCannotBeWritten) {
    const std::string digest = sha256_hex(file_1000);
    const auto part = cache_dir() / (digest + ".part");
    std::filesystem::create_directories(part);
    server.route("/f", {.content = file_1000});
    Downloader downloader(cache_dir());

    const auto error = error_of([&] { fetch(downloader, file_1000); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ErrorKind::Io);
    EXPECT_EQ(std::get<LauncherError::Io>(error->detail()).path, display_text(part));
}

// The constructor creates the cache directory. When a file stands where a directory belongs, it
// throws an Io error naming the directory it could not make.
TEST_F(DownloadTest, CreationMakesTheDirectory) {
    EXPECT_NO_THROW(Downloader{cache_dir()});
    EXPECT_TRUE(std::filesystem::is_directory(cache_dir()));

    test::write_file(temp / "blocked", "a file where a directory belongs");
    const auto error = error_of([&] { Downloader downloader(temp / "blocked" / "downloads"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ErrorKind::Io);
    EXPECT_EQ(std::get<LauncherError::Io>(error->detail()).path,
              display_text(temp / "blocked" / "downloads"));
}

} // namespace
} // namespace brimvale
