// quillmar-proxy against hostile clients and misbehaving backends: framing,
// targets, interim responses, stalled readers, descriptor exhaustion, value
// limits and the graceful stop. Real processes on loopback, raw sockets.
#include "e2e/fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace e2e;

std::string raw_post(const std::string& target, const std::string& body, const std::string& extra_headers = {}) {
    return "POST " + target + " HTTP/1.1\r\nHost: p\r\nContent-Type: application/json\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string hex(std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}

std::int64_t reject_count(const json::object& snapshot, const char* reason) {
    auto* v = snapshot.at("reject_counts").as_object().if_contains(reason);
    return v ? v->to_number<std::int64_t>() : 0;
}

// ---- backends that break HTTP ------------------------------------------------------

TEST_F(ProxyE2E, MisbehavingBackendsNeverLeakOneAnswerIntoAnotherExchange) {
    struct Case {
        const char* mode;
        int status;      // of each of two requests in a row
        int pause_ms{};  // between them
    };
    for (const Case& c : {Case{"interim", 200}, Case{"later_minor", 200}, Case{"te_list", 200}, Case{"extra", 200}, Case{"late", 200, 300},
                          Case{"garbage", 502}, Case{"odd_status", 502}, Case{"short", 502}, Case{"both", 502}, Case{"coded", 502},
                          Case{"reset", 502}, Case{"stall", 504}, Case{"interim_stall", 504}, Case{"old_chunked", 200}}) {
        SCOPED_TRACE(c.mode);
        children_.clear();
        Child& b = misbehaving(c.mode);
        json::object cfg = config(json::array{server(1, b.port())}, json::object{{"sin_bin_sec", 0}});
        cfg["timeouts"].as_object()["first_byte_sec"] = 0.5;
        start_proxy(cfg);
        for (std::int64_t n = 1; n <= 2; ++n) {
            Response r = post(proxy_->port(), kChat, chat_body("m", false, 1));
            ASSERT_EQ(r.status, c.status) << r.body;
            // Each answer is the backend's answer to this very request.
            if (c.status == 200) {
                EXPECT_EQ(r.json().at("n").to_number<std::int64_t>(), n);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
        }
        EXPECT_TRUE(eventually([&] { return clean(); }));
    }
}

// An interim answer is never the one that counts: a health check reads on
// to the final answer, and a backend silent after one has timed out like
// one that sent nothing (504, and out of rotation for its sin-bin time).
TEST_F(ProxyE2E, AnInterimAnswerIsNeverTheFinalOne) {
    Child& hinting = misbehaving("interim");
    json::object cfg = config(json::array{server(1, hinting.port())});
    cfg["health_check"] = json::object{{"interval_sec", 0.05}, {"timeout_sec", 2}};
    start_proxy(cfg);
    ASSERT_TRUE(eventually([&] { return mock_stat(hinting, "requests") >= 2; }));  // probed
    EXPECT_EQ(post(proxy_->port(), kChat, chat_body("m", false, 1)).status, 200);
    EXPECT_EQ(proxy_->stderr_text().find("fails its health check"), std::string::npos) << proxy_->stderr_text();

    children_.clear();
    Child& silent = misbehaving("interim_stall");
    Child& good = misbehaving("ok");
    json::object first = server(1, silent.port());
    first["weight"] = 100;  // chosen first while in rotation
    cfg = config(json::array{first, server(2, good.port())}, json::object{{"sin_bin_sec", 60}});
    cfg["models"].as_object()["m"].as_object()["algorithm"] = "weighted_round_robin";
    cfg["timeouts"].as_object()["first_byte_sec"] = 0.5;
    start_proxy(cfg);
    Response r = post(proxy_->port(), kChat, chat_body("m", false, 1));
    EXPECT_EQ(r.status, 504) << r.body;
    EXPECT_EQ(post(proxy_->port(), kChat, chat_body("m", false, 1)).status, 200);
    EXPECT_EQ(mock_stat(silent, "requests"), 1);
}

// A request goes to a second backend only when the first cannot have
// served it: never after an answer that is not HTTP or only part of one,
// and at most once in all (a reused connection reset before answering is
// that one retry). A backend that resets a request it took stays in
// rotation: the request may be what broke it (as a body it refused while
// it was still coming), and a client must not take every backend out
// with it.
TEST_F(ProxyE2E, FailedRequestIsSentAgainOnlyWhenTheBackendNeverAnswered) {
    struct Case {
        const char* mode;
        int ok_first;  // requests it answers well before breaking
        int requests;  // sent after those, each with this status
        int status;
        std::int64_t sent_to_first, sent_to_second;
        std::size_t padding = 0;  // request body bytes beyond the chat
    };
    // More than loopback buffers hold: still being written when the backend closes.
    constexpr std::size_t kLarge = 32 << 20;
    for (const Case& c : {Case{"garbage", 0, 1, 502, 1, 0}, Case{"half_head", 0, 1, 502, 1, 0},
                          Case{"reset", 1, 1, 200, 1, 1}, Case{"reset", 0, 2, 200, 2, 2},
                          Case{"early", 0, 2, 200, 2, 2, kLarge}}) {
        SCOPED_TRACE(c.mode);
        children_.clear();
        Child& bad = misbehaving(c.mode, {"--ok-first", std::to_string(c.ok_first)});
        Child& good = misbehaving("ok");
        json::object first = server(1, bad.port());
        first["weight"] = 100;  // chosen first every time
        json::object cfg = config(json::array{first, server(2, good.port())},
                                  json::object{{"sin_bin_sec", 60}, {"body_limit_bytes", 2 * kLarge}});
        cfg["models"].as_object()["m"].as_object()["algorithm"] = "weighted_round_robin";
        start_proxy(cfg);
        const std::string body = chat_body("m", false, 1, c.padding ? std::string(c.padding, 'w') : "hello");
        auto status = [&] { return post(proxy_->port(), kChat, body).status; };
        for (int i = 0; i < c.ok_first; ++i) ASSERT_EQ(status(), 200);
        for (int i = 0; i < c.requests; ++i) EXPECT_EQ(status(), c.status);
        EXPECT_EQ(mock_stat(bad, "requests"), c.ok_first + c.sent_to_first);
        EXPECT_EQ(mock_stat(good, "requests"), c.sent_to_second);
        EXPECT_TRUE(eventually([&] { return clean(); }));
    }
}

TEST_F(ProxyE2E, ExpectContinueIsAnsweredByTheProxyAndNotForwarded) {
    Child& b = misbehaving("interim");
    start_proxy(config(json::array{server(1, b.port())}));
    const std::string body = chat_body("m", false, 1);
    RawConnection c(proxy_->port());
    c.send("POST " + kChat + " HTTP/1.1\r\nHost: p\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n");
    ASSERT_TRUE(c.read_until("HTTP/1.1 100 Continue\r\n\r\n", 10)) << c.received();
    c.send(body);
    ASSERT_TRUE(c.read_until("\"n\":1", 10)) << c.received();
    EXPECT_NE(c.received().find("HTTP/1.1 200 OK"), std::string::npos);
    // Any other expectation is refused before a body is read.
    RawConnection other(proxy_->port());
    other.send("POST " + kChat + " HTTP/1.1\r\nHost: p\r\nExpect: 200-ok\r\nContent-Length: 2\r\n\r\n");
    EXPECT_TRUE(other.wait_closed(10));
    EXPECT_EQ(other.received().rfind("HTTP/1.1 417", 0), 0u) << other.received();
    EXPECT_TRUE(clean());
}

// ---- clients that stop reading -----------------------------------------------------------

TEST_F(ProxyE2E, ClientThatStopsReadingIsCutOffAndItsSlotFreed) {
    Child& b = misbehaving("flood");
    json::object cfg = config(json::array{server(1, b.port(), 1)});
    cfg["timeouts"].as_object()["client_write_sec"] = 1;
    start_proxy(cfg);

    RawConnection stalled(proxy_->port());
    stalled.send_post(kChat, chat_body("m", true, 1));
    ASSERT_TRUE(stalled.read_until("HTTP/1.1 200"));
    // It reads nothing more: the proxy's writes stall, then time out.
    EXPECT_TRUE(eventually([&] { return clean(); }, 60));
    EXPECT_TRUE(eventually([&] { return mock_stat(b, "cancelled") == 1; }));
    EXPECT_NE(metrics().find(R"(quillmar_proxy_client_events_total{event="write_timeout"} 1)"), std::string::npos);
    EXPECT_TRUE(stalled.wait_closed());
}

// A client's idle deadline runs from its last request, not its first: a
// keep-alive client busy for longer than the deadline is served throughout,
// then cut off once it has been silent that long.
TEST_F(ProxyE2E, IdleDeadlineRunsFromTheLastRequestNotTheFirst) {
    Child& a = backend("a");
    json::object cfg = config(json::array{server(1, a.port())});
    cfg["timeouts"].as_object()["client_idle_sec"] = 1;
    start_proxy(cfg);
    RawConnection c(proxy_->port());
    auto answers = [&] {
        int n = 0;
        for (std::size_t at = c.received().find("HTTP/1.1 200"); at != std::string::npos;
             at = c.received().find("HTTP/1.1 200", at + 1))
            ++n;
        return n;
    };
    for (int n = 1; n <= 8; ++n) {  // 0.3 s apart: 2.4 s on one connection
        c.send_post(kChat, chat_body("m", false, 1));
        ASSERT_TRUE(eventually([&] { return c.read_until("\x01", 0.05), answers() == n; }, 10)) << c.received();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(c.wait_closed(10));
    EXPECT_EQ(answers(), 8);
    // The body's time runs from its head: a connection idle for most of
    // the deadline still gets the whole of it for an upload.
    RawConnection late(proxy_->port());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const std::string request = raw_post(kChat, chat_body("m", false, 1));
    const std::size_t head_end = request.find("\r\n\r\n") + 4;
    late.send(request.substr(0, head_end));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    late.send(request.substr(head_end));
    EXPECT_TRUE(late.read_until("\"finish_reason\"", 10)) << late.received();
}

// ---- request framing -------------------------------------------------------------------------

TEST_F(ProxyE2E, AmbiguousRequestFramingIsRefusedAndTheConnectionClosed) {
    Child& a = backend("a");
    start_proxy(config(json::array{server(1, a.port())}));
    // A body that is itself a request: if it were read as one, it would reach the backend.
    const std::string smuggled = raw_post(kChat, chat_body("m", false, 1));
    const std::string chunked = std::to_string(smuggled.size()) + "\r\n" + smuggled + "\r\n0\r\n\r\n";
    const std::string chunked_head = "POST " + kChat + " HTTP/1.1\r\nHost: p\r\nTransfer-Encoding: chunked\r\n\r\n";
    auto te = [&](const std::string& codings, const std::string& version = "1.1") {
        return "POST " + kChat + " HTTP/" + version + "\r\nHost: p\r\nTransfer-Encoding: " + codings + "\r\n\r\n" +
               smuggled;
    };
    struct Case {
        const char* name;
        std::string bytes;
        const char* status;
        std::string later{};  // sent after a pause: a head whose end comes in a read of its own
    };
    const std::string big_field = "POST " + kChat + " HTTP/1.1\r\nHost: p\r\nX-Big: " + std::string(65540, 'a');
    const std::vector<Case> cases{
        {"gzip", te("gzip"), "400"},
        {"identity", te("identity"), "400"},
        {"chunked then identity", te("chunked, identity"), "400"},
        {"xchunked", te("xchunked"), "400"},
        {"chunked twice", te("chunked, chunked"), "400"},
        {"gzip then chunked", te("gzip, chunked"), "501"},
        {"HTTP/1.0 chunked", te("chunked", "1.0"), "400"},
        {"both headers", "POST " + kChat + " HTTP/1.1\r\nHost: p\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, "400"},
        {"differing lengths", "POST " + kChat + " HTTP/1.1\r\nHost: p\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n" + smuggled, "400"},
        {"obsolete folding", "POST " + kChat + " HTTP/1.1\r\nHost: p\r\nX-A: 1\r\n  folded\r\nContent-Length: 0\r\n\r\n" + smuggled, "400"},
        {"folded Transfer-Encoding", "POST " + kChat + " HTTP/1.1\r\nHost: p\r\nTransfer-Encoding:\r\n chunked\r\n\r\n" + chunked, "400"},
        {"bare CR", "POST " + kChat + " HTTP/1.1\r\nHost: p\rContent-Length: 0\r\n\r\n" + smuggled, "400"},
        {"bare LF", "POST " + kChat + " HTTP/1.1\nHost: p\nContent-Length: 0\n\n" + smuggled, "400"},
        {"no Host", "POST " + kChat + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n" + smuggled, "400"},
        {"two Hosts", "POST " + kChat + " HTTP/1.1\r\nHost: p\r\nHost: q\r\nContent-Length: 0\r\n\r\n" + smuggled, "400"},
        // Lines the parser must hold whole are capped like a head.
        {"chunk extension over 64 KiB", chunked_head + "3;x=" + std::string(70000, 'a'), "400"},
        {"trailer over 64 KiB", chunked_head + "3\r\nabc\r\n0\r\nX-T: " + std::string(70000, 'a'), "400"},
        {"whole trailer over 64 KiB", chunked_head + "3\r\nabc\r\n0\r\nX-T: " + std::string(90000, 'a') + "\r\n\r\n", "400"},
        {"head over 64 KiB ending in its last read", big_field.substr(0, 65000), "431",
         big_field.substr(65000) + "\r\nContent-Length: 0\r\n\r\n"},
        {"HTTP/2.0 request line", "POST " + kChat + " HTTP/2.0\r\nHost: p\r\nContent-Length: 0\r\n\r\n", "505"},
        {"HTTP/0.9 request line", "GET /v1/models HTTP/0.9\r\nHost: p\r\n\r\n", "505"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection conn(proxy_->port());
        conn.send(c.bytes);
        if (!c.later.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            conn.send(c.later);
        }
        EXPECT_TRUE(conn.wait_closed(10));
        EXPECT_EQ(conn.received().rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << conn.received();
        EXPECT_EQ(conn.received().find("HTTP/1.1", 1), std::string::npos) << "a second response";
        EXPECT_NE(conn.received().find("X-Request-Id: "), std::string::npos) << "traceable in the access log";
    }
    EXPECT_EQ(mock_stat(a, "requests"), 0);
    EXPECT_NE(metrics().find(R"(quillmar_proxy_requests_total{pool="-",status="400"} 17)"), std::string::npos);
    EXPECT_TRUE(clean());
}

// Most clients send a whole request before they read. One whose body is
// over the limit still reads its 413: the proxy drops the rest of the body
// instead of closing under it, which would reset the connection.
TEST_F(ProxyE2E, ABodyOverTheLimitIsAnsweredToAClientStillSendingIt) {
    Child& a = backend("a");
    start_proxy(config(json::array{server(1, a.port())}, json::object{{"body_limit_bytes", 4096}}));
    // More than the two sockets' buffers hold, so it is still being sent
    // when the answer comes.
    const std::string body(16 << 20, 'x');
    const std::string head = "POST " + kChat + " HTTP/1.1\r\nHost: p\r\n";
    const std::vector<std::pair<const char*, std::string>> cases{
        {"Content-Length", head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
        {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n1000000\r\n" + body + "\r\n0\r\n\r\n"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        RawConnection conn(proxy_->port());
        EXPECT_NO_THROW(conn.send(bytes));
        EXPECT_TRUE(conn.wait_closed(10));
        EXPECT_EQ(conn.received().rfind("HTTP/1.1 413", 0), 0u) << conn.received();
    }
    EXPECT_EQ(mock_stat(a, "requests"), 0);
}

// An HTTP/1.0 client keeps its connection only when an answer says
// keep-alive: the proxy's own answers say it as forwarded ones do.
TEST_F(ProxyE2E, Http10KeepAliveIsSpelledOutInEveryAnswer) {
    Child& a = backend("a");
    start_proxy(config(json::array{server(1, a.port())}));
    RawConnection conn(proxy_->port());
    auto post10 = [](const std::string& body) {
        return "POST " + kChat + " HTTP/1.0\r\nHost: p\r\nConnection: keep-alive\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::vector<std::pair<std::string, std::string>> exchanges{
        {"GET /v1/models HTTP/1.0\r\nHost: p\r\nConnection: keep-alive\r\n\r\n", "\"owned_by\""},
        {post10(chat_body("nope", false, 1)), "model_not_found"},
        {post10(chat_body("m", false, 1)), "\"finish_reason\""},
    };
    for (const auto& [request, marker] : exchanges) {
        SCOPED_TRACE(marker);
        conn.send(request);
        ASSERT_TRUE(conn.read_until(marker, 10)) << conn.received();
        const std::size_t head = conn.received().rfind("HTTP/1.0 ");
        ASSERT_NE(head, std::string::npos);
        EXPECT_NE(conn.received().find("Connection: keep-alive", head), std::string::npos) << conn.received();
    }
    // A later minor version of HTTP/1 is served as HTTP/1.1, on the plain
    // and the general reader's road (a listed Connection sends it there).
    for (const char* extra : {"", "Connection: keep-alive, X-Hop\r\n"}) {
        RawConnection later(proxy_->port());
        const std::string body = chat_body("m", false, 1);
        later.send("POST " + kChat + " HTTP/1.2\r\nHost: p\r\n" + extra +
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_TRUE(later.read_until("\"finish_reason\"", 10)) << later.received();
        EXPECT_EQ(later.received().rfind("HTTP/1.1 200", 0), 0u) << later.received();
    }
}

// A backend that sends a chunk-size line without end, or a trailer field
// larger than a parsed message can store, is cut off rather than buffered
// (or let bring the proxy down): the client sees its connection close, and
// the same answer to a health check fails the check.
TEST_F(ProxyE2E, AnEndlessChunkLineOrAHugeTrailerFromABackendIsCutOff) {
    for (const char* mode : {"endless_line", "big_trailer"}) {
        SCOPED_TRACE(mode);
        children_.clear();
        Child& b = misbehaving(mode);
        json::object cfg = config(json::array{server(1, b.port())});
        RawConnection conn(start_proxy(cfg).port());
        conn.send_post(kChat, chat_body("m", false, 1));
        EXPECT_TRUE(conn.wait_closed(10));
        EXPECT_EQ(conn.received().rfind("HTTP/1.1 200", 0), 0u) << conn.received();
        EXPECT_TRUE(eventually([&] { return clean(); }));
        cfg["health_check"] = json::object{{"interval_sec", 0.1}, {"timeout_sec", 2}};
        start_proxy(cfg);
        EXPECT_TRUE(eventually([&] { return proxy_->stderr_text().find("fails its health check") != std::string::npos; }))
            << proxy_->stderr_text();
        EXPECT_EQ(post(proxy_->port(), kChat, chat_body("m", false, 1)).status, 503);
    }
}

// Memory follows the bytes a client sends, not the length it announces:
// heads announcing large bodies cost the proxy next to nothing until their
// bodies come.
TEST_F(ProxyE2E, AnnouncedBodiesTakeNoMemoryBeforeTheirBytesCome) {
    Child& a = backend("a");
    constexpr std::size_t kAnnounced = 8 << 20;
    start_proxy(config(json::array{server(1, a.port())}, json::object{{"body_limit_bytes", kAnnounced}}));
    auto resident_kib = [&] {
        std::ifstream status("/proc/" + std::to_string(proxy_->pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1L;
    };
    ASSERT_EQ(post(proxy_->port(), kChat, chat_body("m", false, 1)).status, 200);
    const long before = resident_kib();
    std::vector<std::unique_ptr<RawConnection>> heads;
    for (int i = 0; i < 20; ++i) {
        heads.push_back(std::make_unique<RawConnection>(proxy_->port()));
        heads.back()->send("POST " + kChat + " HTTP/1.1\r\nHost: p\r\nContent-Length: " +
                           std::to_string(kAnnounced) + "\r\n\r\n{");
    }
    // Served after the heads were read: the loop takes connections in turn.
    ASSERT_EQ(post(proxy_->port(), kChat, chat_body("m", false, 1)).status, 200);
    EXPECT_LT(resident_kib() - before, 20 * 1024) << "KiB more for 20 heads announcing 8 MiB each";
}

// What the framing rules allow is served: a chunked body, without its
// trailer, and a request after empty lines.
TEST_F(ProxyE2E, ChunkedBodiesAndLeadingEmptyLinesAreServed) {
    Child& a = backend("a");
    start_proxy(config(json::array{server(1, a.port())}));
    const std::string chunked_head = "POST " + kChat + " HTTP/1.1\r\nHost: p\r\nTransfer-Encoding: chunked\r\n\r\n";
    RawConnection ok(proxy_->port());
    const std::string body = chat_body("m", false, 1);
    ok.send(chunked_head + hex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n");
    EXPECT_TRUE(ok.read_until("\"finish_reason\":\"stop\""));
    // Its trailer is dropped, not taken for header fields: here it would
    // name the request.
    RawConnection trailer(proxy_->port());
    trailer.send(chunked_head + hex(body.size()) + "\r\n" + body + "\r\n0\r\nX-Request-Id: from-trailer\r\n\r\n");
    EXPECT_TRUE(trailer.read_until("\"finish_reason\":\"stop\""));
    EXPECT_EQ(trailer.received().find("from-trailer"), std::string::npos) << trailer.received();
    // Empty lines before a request line are skipped, as after a body sent
    // with an extra CRLF: both requests are served.
    RawConnection blank(proxy_->port());
    auto plain = [&](const std::string& extra) {
        return "POST " + kChat + " HTTP/1.1\r\nHost: p\r\n" + extra + "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    blank.send("\r\n" + plain("") + "\r\n\r\n" + plain("Connection: close\r\n"));
    EXPECT_TRUE(blank.wait_closed());
    // "close" in a later Connection field closes too: every field counts.
    RawConnection second_field(proxy_->port());
    second_field.send(plain("Connection: keep-alive\r\nConnection: close\r\n"));
    EXPECT_TRUE(second_field.wait_closed(10));
    EXPECT_EQ(second_field.received().rfind("HTTP/1.1 200", 0), 0u) << second_field.received();
    const std::string& both = blank.received();
    EXPECT_EQ(both.rfind("HTTP/1.1 200", 0), 0u) << both;
    EXPECT_NE(both.find("HTTP/1.1 200", 1), std::string::npos) << both;
    EXPECT_TRUE(clean());
}

// ---- request targets --------------------------------------------------------------------------

TEST_F(ProxyE2E, DotSegmentsAreResolvedBeforeRoutingAndNeverForwarded) {
    Child& b = misbehaving("ok");
    json::object cfg = config(json::array{server(1, b.port())});
    // A URL's scheme is case-insensitive.
    cfg["models"].as_object()["m"].as_object()["servers"].as_array()[0].as_object()["url"] =
        "HTTP://127.0.0.1:" + std::to_string(b.port()) + "/base";
    start_proxy(cfg);
    struct Case {
        const char* target;
        int status;
        const char* forwarded;  // the path the backend saw; nullptr: not forwarded
    };
    const std::vector<Case> cases{
        {"/v1/../v1/chat/completions", 200, "/base/v1/chat/completions"},
        {"/v1/./chat/completions?x=1", 200, "/base/v1/chat/completions?x=1"},
        {"/v1/%2e%2E/v1/%2e/chat/completions", 200, "/base/v1/chat/completions"},
        {"/v1/../admin/reset", 404, nullptr},
        {"/v1/%2e%2e/x", 404, nullptr},
        {"/v1/../../../etc/passwd", 404, nullptr},
        {"/v1/..%2fadmin", 400, nullptr},
        {"/v1/..%2Fadmin", 400, nullptr},
        {"/v1/..%5cadmin", 400, nullptr},
        {"/v1/..\\admin", 400, nullptr},
        {"/v1/chat%00/completions", 400, nullptr},
        {"/v1/chat/%zz", 400, nullptr},
        // Dots that are not segments, and a query, which is never rewritten.
        {"/v1/.x/../chat/completions", 200, "/base/v1/chat/completions"},
        {"/v1/chat/completions?next=/../a%2f.", 200, "/base/v1/chat/completions?next=/../a%2f."},
        {"/v1/chat/completions#top", 400, nullptr},
        {"/v1/chat/compl\xc3\xa9tions", 400, nullptr},
        // The absolute form a server must accept: only its path and query count.
        {"http://p:8080/v1/chat/completions?x=1", 200, "/base/v1/chat/completions?x=1"},
        {"HTTPS://p/v1/../admin", 404, nullptr},
    };
    std::int64_t forwarded = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Response r = post(proxy_->port(), c.target, chat_body("m", false, 1));
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.forwarded != nullptr) {
            ++forwarded;
            EXPECT_EQ(r.json().at("target").as_string(), c.forwarded);
        }
    }
    EXPECT_EQ(mock_stat(b, "requests"), forwarded);
    EXPECT_TRUE(clean());
}

// The backend learns the client's address after whatever list the client
// sent, which is only the client's claim, and the proxy's Via entry after
// those of the intermediaries before it, in the version the client spoke.
TEST_F(ProxyE2E, TheBackendLearnsTheRoadTheRequestTook) {
    Child& a = backend("a");
    start_proxy(config(json::array{server(1, a.port())}));
    struct Case {
        std::string header, sent, seen_as, seen;
    };
    const std::vector<Case> cases{
        {"X-Forwarded-For", "", "x-mock-forwarded-for", "127.0.0.1"},
        {"X-Forwarded-For", " , ", "x-mock-forwarded-for", "127.0.0.1"},
        {"X-Forwarded-For", "10.0.0.1, 10.0.0.2", "x-mock-forwarded-for", "10.0.0.1, 10.0.0.2, 127.0.0.1"},
        {"Via", "", "x-mock-via", "1.1 quillmar-proxy"},
        {"Via", "1.0 edge, 1.1 cdn", "x-mock-via", "1.0 edge, 1.1 cdn, 1.1 quillmar-proxy"},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> headers;
        if (!c.sent.empty()) headers[c.header] = c.sent;
        Response r = post(proxy_->port(), kChat, chat_body("m", false, 1), headers);
        EXPECT_EQ(r.header(c.seen_as), c.seen) << c.header << ": " << c.sent;
    }
    RawConnection old(proxy_->port());
    const std::string body = chat_body("m", false, 1);
    old.send("POST " + std::string(kChat) + " HTTP/1.0\r\nHost: p\r\nContent-Type: application/json\r\n"
             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(old.wait_closed(30)) << old.received();
    EXPECT_NE(old.received().find("x-mock-via: 1.0 quillmar-proxy\r\n"), std::string::npos) << old.received();
}

// ---- HEAD -------------------------------------------------------------------------------------

TEST_F(ProxyE2E, HeadAnswersCarryNoBodySoTheNextAnswerIsReadRight) {
    Child& a = backend("a");
    start_proxy(config(json::array{server(1, a.port())}));
    for (const auto& [target, status] : std::vector<std::pair<std::string, std::string>>{
             {"/healthz", "200"}, {"/readyz", "200"}, {"/v1/models", "200"}, {"/nowhere", "404"},
             {"/v1/chat/completions", "405"}}) {
        SCOPED_TRACE(target);
        RawConnection c(proxy_->port());
        c.send("HEAD " + target + " HTTP/1.1\r\nHost: p\r\n\r\nGET /healthz HTTP/1.1\r\nHost: p\r\n\r\n");
        ASSERT_TRUE(c.read_until("{\"status\":\"ok\"}", 10)) << c.received();
        const std::string& got = c.received();
        EXPECT_EQ(got.rfind("HTTP/1.1 " + status, 0), 0u) << got;
        std::size_t end = got.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        EXPECT_NE(got.find("Content-Length: "), std::string::npos);
        EXPECT_EQ(got.compare(end + 4, 9, "HTTP/1.1 "), 0) << got;
    }
}

// A 304 may name the length of a body it never sends, a 204 must not name
// one: the client gets the head alone, and the next answer on its
// connection starts right after it.
TEST_F(ProxyE2E, BodilessAnswersThatNameALengthAreRelayedAsAHeadAlone) {
    for (const auto& [mode, status_line, length] :
         {std::tuple{"unmodified", "HTTP/1.1 304 Not Modified\r\n", true},
          std::tuple{"no_content", "HTTP/1.1 204 No Content\r\n", false}}) {
        SCOPED_TRACE(mode);
        children_.clear();
        Child& b = misbehaving(mode);
        start_proxy(config(json::array{server(1, b.port())}));
        RawConnection c(proxy_->port());
        c.send_post(kChat, chat_body("m", false, 1));
        ASSERT_TRUE(c.read_until("\r\n\r\n", 10)) << c.received();
        c.send_post(kChat, chat_body("m", false, 1));
        ASSERT_TRUE(c.read_until(std::string("\r\n\r\n") + status_line, 10)) << c.received();
        EXPECT_EQ(c.received().rfind(status_line, 0), 0u) << c.received();
        EXPECT_EQ(c.received().find("Content-Length") != std::string::npos, length) << c.received();
    }
}

// An event stream is relayed as it comes even when it names its length.
TEST_F(ProxyE2E, EventStreamWithALengthIsRelayedAsItComes) {
    Child& b = misbehaving("sized_stream");
    start_proxy(config(json::array{server(1, b.port())}));
    RawConnection c(proxy_->port());
    c.send_post(kChat, chat_body("m", true, 1));
    EXPECT_TRUE(c.read_until("data: 1\n\n", 10)) << c.received();
}

// What each endpoint takes: HEAD as GET, 405 with Allow for another method,
// and one model by its id.
TEST_F(ProxyE2E, EndpointsAnswerTheMethodsTheyTakeAndNameThemOtherwise) {
    Child& a = backend("a");
    start_proxy(config(json::array{server(1, a.port())}));
    struct Case {
        bool admin;
        http::verb method;
        const char* target;
        int status;
        const char* allow;  // nullptr: no Allow expected
    };
    const std::vector<Case> cases{
        {false, http::verb::get, "/v1/chat/completions", 405, "POST"},
        {false, http::verb::delete_, "/v1/models", 405, "GET, HEAD"},
        {false, http::verb::post, "/healthz", 405, "GET, HEAD"},
        {true, http::verb::post, "/metrics", 405, "GET, HEAD"},
        {true, http::verb::put, "/lb/snapshot", 405, "GET, HEAD"},
        {true, http::verb::delete_, "/lb/routing-mode", 405, "GET, HEAD, PUT, POST"},
        {false, http::verb::get, "/v1/models/m", 200, nullptr},
        {false, http::verb::get, "/v1/models/nope", 404, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Response r = request(c.admin ? proxy_->admin_port() : proxy_->port(), c.method, c.target);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.header("allow"), c.allow ? c.allow : "");
    }
    Response one = get(proxy_->port(), "/v1/models/m");
    EXPECT_EQ(one.json().at("id").as_string(), "m");
    EXPECT_EQ(one.json().at("object").as_string(), "model");
    const json::value missing = get(proxy_->port(), "/v1/models/nope").json();
    const json::object& error = missing.at("error").as_object();
    EXPECT_EQ(error.at("code").as_string(), "model_not_found");
    EXPECT_TRUE(error.at("param").is_null());
}

// ---- every backend out of rotation ---------------------------------------------------------------

TEST_F(ProxyE2E, EveryBackendSinBinnedIsRefusedAsUnavailableWithItsRealWait) {
    for (bool queue : {false, true}) {
        SCOPED_TRACE(queue ? "queue on" : "queue off");
        children_.clear();
        json::object cfg = config(json::array{server(1, closed_port()), server(2, closed_port())},
                                  json::object{{"sin_bin_sec", 30}, {"queue", json::object{{"enabled", queue}}}});
        start_proxy(cfg);
        ASSERT_EQ(post(proxy_->port(), kChat, chat_body("m", false, 1)).status, 502);  // both fail, both sin-binned
        Response r = post(proxy_->port(), kChat, chat_body("m", false, 1));
        EXPECT_EQ(r.status, 503) << r.body;
        EXPECT_EQ(r.json().at("error").at("code").as_string(), "no_backends");
        int retry_after = std::stoi(r.header("retry-after"));
        EXPECT_GE(retry_after, 20);
        EXPECT_LE(retry_after, 30);
        EXPECT_EQ(r.json().at("error").at("backends").as_array().size(), 2u);
        json::object s = snapshot();
        EXPECT_EQ(reject_count(s, "no_backends"), 1);
        EXPECT_EQ(reject_count(s, "at_capacity"), 0);
        EXPECT_NE(metrics().find(R"(quillmar_proxy_requests_total{pool="m|1|default",status="503"} 1)"),
                  std::string::npos);
        EXPECT_TRUE(clean());
    }
}

// A backend that never answers its health check holds one probe, not one
// per interval: the probe's time-out is far longer than the interval. A
// reload that moves the backend has its new address probed at once, not
// after the old probe gives up.
TEST_F(ProxyE2E, AHangingHealthCheckIsNotRepeatedButANewAddressIsProbed) {
    Child& b = misbehaving("stall");
    json::object cfg = config(json::array{server(1, b.port())});
    cfg["health_check"] = json::object{{"interval_sec", 0.02}, {"timeout_sec", 60}};
    start_proxy(cfg);
    ASSERT_TRUE(eventually([&] { return mock_stat(b, "active") >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // twenty intervals
    EXPECT_EQ(mock_stat(b, "active"), 1);
    EXPECT_EQ(mock_stat(b, "requests"), 1);

    Child& c = misbehaving("stall");
    cfg["models"].as_object()["m"].as_object()["servers"] = json::array{server(1, c.port())};
    write_file(config_path(), json::serialize(cfg));
    proxy_->signal(SIGHUP);
    EXPECT_TRUE(eventually([&] { return mock_stat(c, "requests") == 1; }, 10));
    EXPECT_EQ(mock_stat(b, "requests"), 1);
}

// ---- connection limits and descriptor exhaustion -------------------------------------------------

TEST_F(ProxyE2E, IdleKeepAliveClientsMakeRoomForNewOnesAtTheCap) {
    Child& a = backend("a");
    start_proxy(config(json::array{server(1, a.port())}, json::object{{"max_client_connections", 3}}));
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<RawConnection>(proxy_->port()));
        idle.back()->send_post(kChat, chat_body("m", false, 1));
        ASSERT_TRUE(idle.back()->read_until("\"finish_reason\":\"stop\""));
    }
    // A fourth client is served; the oldest idle connection made room.
    EXPECT_EQ(post(proxy_->port(), kChat, chat_body("m", false, 1)).status, 200);
    EXPECT_TRUE(idle.front()->wait_closed(10));
    EXPECT_NE(metrics().find(R"(quillmar_proxy_requests_total{pool="m|1|default",status="200"} 4)"),
              std::string::npos);
}

// A client that has sent part of a head holds no request: at the cap it
// makes room like an idle one.
TEST_F(ProxyE2E, ClientsWithAnUnfinishedHeadMakeRoomAtTheCap) {
    Child& a = backend("a");
    start_proxy(config(json::array{server(1, a.port())}, json::object{{"max_client_connections", 3}}));
    RawConnection first(proxy_->port()), second(proxy_->port()), kept(proxy_->port());
    first.send("P");
    second.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n");
    // Answered after the proxy read the two partial heads, and then idle.
    kept.send_post(kChat, chat_body("m", false, 1));
    ASSERT_TRUE(kept.read_until("\"finish_reason\""));
    // The oldest connection without a request makes room, not the newer idle one.
    EXPECT_EQ(post(proxy_->port(), kChat, chat_body("m", false, 1), {}, 10).status, 200);
    EXPECT_TRUE(first.wait_closed(10));
}

// A reload that raises the cap lets a client waiting for room in at once,
// not when a running request ends.
TEST_F(ProxyE2E, RaisingTheConnectionCapAdmitsAWaitingClientAtOnce) {
    Child& a = backend("a", {"--tokens-per-sec", "20"});
    auto with_cap = [&](int cap) {
        return config(json::array{server(1, a.port())}, json::object{{"max_client_connections", cap}});
    };
    start_proxy(with_cap(1));
    RawConnection holder(proxy_->port());
    holder.send_post(kChat, chat_body("m", true, 400));  // 20 s of streaming
    ASSERT_TRUE(holder.read_until("data: "));
    RawConnection waiting(proxy_->port());  // queued behind the cap
    waiting.send_post(kChat, chat_body("m", false, 1));
    write_file(config_path(), json::serialize(with_cap(10)));
    proxy_->signal(SIGHUP);
    EXPECT_TRUE(waiting.read_until("\"finish_reason\"", 10)) << waiting.received();
}

// Every public slot busy with a long stream: the admin listener, under a
// cap of its own, still answers health probes and scrapes.
TEST_F(ProxyE2E, TheAdminListenerAnswersWhenEveryClientSlotIsBusy) {
    Child& a = backend("a", {"--tokens-per-sec", "20"});
    start_proxy(config(json::array{server(1, a.port())}, json::object{{"max_client_connections", 1}}));
    RawConnection holder(proxy_->port());
    holder.send_post(kChat, chat_body("m", true, 400));  // 20 s of streaming
    ASSERT_TRUE(holder.read_until("data: "));
    RawConnection probe(proxy_->admin_port());
    probe.send("GET /metrics HTTP/1.1\r\nHost: p\r\n\r\n");
    EXPECT_TRUE(probe.read_until("quillmar_proxy_requests_total", 10)) << probe.received();
    // A client waiting for room gets the slot the stream leaves, which
    // evicts no one; once it is idle, the next client evicts it.
    RawConnection waiting(proxy_->port());
    waiting.send_post(kChat, chat_body("m", false, 1));
    holder.close();
    EXPECT_TRUE(waiting.read_until("\"finish_reason\"", 10)) << waiting.received();
    const std::string evicted = R"(quillmar_proxy_client_events_total{event="idle_evicted"})";
    EXPECT_EQ(metrics().find(evicted), std::string::npos);
    RawConnection next(proxy_->port());
    next.send_post(kChat, chat_body("m", false, 1));
    EXPECT_TRUE(next.read_until("\"finish_reason\"", 10)) << next.received();
    EXPECT_NE(metrics().find(evicted + " 1"), std::string::npos);
}

TEST_F(ProxyE2E, RunningOutOfDescriptorsBacksOffAndEvictsIdleClients) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour runtime checks a dynamic type by reading the
    // object through a pipe; once the process is out of descriptors it cannot
    // make one and reports a valid object as corrupt, ending the proxy.
    GTEST_SKIP() << "sanitizer runtimes misreport objects when out of descriptors";
#endif
    Child& a = backend("a");
    start_proxy(config(json::array{server(1, a.port())}), {"/usr/bin/prlimit", "--nofile=64:64", "--"});
    // One upstream connection in the pool, so that serving needs no new descriptor.
    ASSERT_EQ(post(proxy_->port(), kChat, chat_body("m", false, 1)).status, 200);
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<RawConnection>(proxy_->port()));
    Response r = post(proxy_->port(), kChat, chat_body("m", false, 1), {}, 30);
    EXPECT_EQ(r.status, 200);
    std::string m = metrics();
    EXPECT_NE(m.find(R"(quillmar_proxy_client_events_total{event="accept_backoff"})"), std::string::npos);
    EXPECT_NE(m.find(R"(quillmar_proxy_client_events_total{event="idle_evicted"})"), std::string::npos);
}

// ---- value limits ------------------------------------------------------------------------------------

TEST_F(ProxyE2E, DeepJsonAndHugeCapsAreServedWithinTheirLimits) {
    Child& a = misbehaving("ok");  // answers without parsing the body
    auto nested = [](int depth) {
        return std::string(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"tools":)") +
               std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']') +
               "}";
    };
    for (const json::value& cap : {json::value(1e19), json::value(1e300), json::value(18446744073709551615ull)}) {
        SCOPED_TRACE(json::serialize(cap));
        children_.resize(1);
        json::array servers{server(1, a.port())};
        servers[0].as_object()["max_concurrency"] = cap;
        start_proxy(config(servers, json::object{{"json_max_depth", 100}}));
        EXPECT_EQ(post(proxy_->port(), kChat, nested(90)).status, 200);
        Response deep = post(proxy_->port(), kChat, nested(120));
        EXPECT_EQ(deep.status, 400);
        EXPECT_NE(deep.json().at("error").at("message").as_string().find("nested too deeply (limit 100)"),
                  std::string::npos);
        EXPECT_TRUE(clean());
    }
}

// ---- graceful stop --------------------------------------------------------------------------------------

TEST_F(ProxyE2E, SigtermFinishesRunningRequestsRefusesParkedOnesAndExitsZero) {
    Child& a = backend("a", {"--tokens-per-sec", "20"});
    start_proxy(config(json::array{server(1, a.port(), 1)},
                       json::object{{"queue", json::object{{"enabled", true}}},
                                    {"timeouts", json::object{{"drain_sec", 20}}}}));
    RawConnection idle(proxy_->port());
    idle.send_post(kChat, chat_body("m", false, 1));
    ASSERT_TRUE(idle.read_until("\"finish_reason\":\"stop\""));
    RawConnection running(proxy_->port());
    running.send_post(kChat, chat_body("m", true, 30));  // about 1.5 s
    ASSERT_TRUE(running.read_until("data: "));
    // A client that left while parked: its session ends with its
    // connection, and is not counted as left over at the stop.
    RawConnection left(proxy_->port());
    left.send_post(kChat, chat_body("m", false, 1));
    ASSERT_TRUE(eventually([&] { return waiters() == 1; }));
    left.close();
    ASSERT_TRUE(eventually([&] { return waiters() == 0; }));
    RawConnection parked(proxy_->port());
    parked.send_post(kChat, chat_body("m", false, 1));
    ASSERT_TRUE(eventually([&] { return waiters() == 1; }));

    proxy_->signal(SIGTERM);
    EXPECT_TRUE(parked.read_until("shutting_down", 10)) << parked.received();
    EXPECT_EQ(parked.received().rfind("HTTP/1.1 503", 0), 0u);
    EXPECT_NE(parked.received().find("Connection: close\r\n"), std::string::npos) << parked.received();
    EXPECT_TRUE(idle.wait_closed(10));
    EXPECT_TRUE(running.read_until("data: [DONE]", 20)) << running.received();
    EXPECT_EQ(proxy_->wait_exit(20), 0);
    EXPECT_NE(proxy_->stderr_text().find("stopped (0 connections left)"), std::string::npos)
        << proxy_->stderr_text();
}

}  // namespace
