// The one connection type of the development sockets (protocol/line_conn.h)
// against a raw peer over a real socket pair: lines whole whatever the
// reads, the overlong line answered and the connection closed, a peer that
// does not read paused, then spared droppable messages, then told it fell
// behind and closed while a write was under way, and a peer that takes
// nothing more still heard to its last word. Then the command-line views'
// client on it, for a view with a poll loop of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "cli/client.h"
#include "protocol/line_conn.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using dorv::wire::LineConn;

struct Pair {
    asio::io_context io;
    std::shared_ptr<LineConn> conn;
    int peer = -1;  // the raw end, blocking
    std::vector<std::string> lines;
    int closes = 0;
    int drains = 0;

    explicit Pair(LineConn::Limits limits, int sndbuf = 0) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        if (sndbuf > 0) setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        conn = std::make_shared<LineConn>(
            LineConn::socket_type(io, asio::local::stream_protocol(), fds[0]), std::move(limits));
        peer = fds[1];
        conn->on_line = [this](std::string_view line) { lines.emplace_back(line); };
        conn->on_close = [this] { ++closes; };
        conn->on_drained = [this] { ++drains; };
        conn->start();
    }
    ~Pair() { close(peer); }

    // False when the connection has closed its end.
    bool say(const std::string& bytes) {
        const bool whole = send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
        settle();
        return whole;
    }
    void settle() {
        for (int i = 0; i < 100; ++i) {
            io.poll();
            io.restart();
            usleep(200);
        }
    }
    // Everything the connection wrote, read to its end (the peer's end
    // closed by the connection) or until nothing more comes.
    std::vector<std::string> heard() {
        std::string bytes;
        char buf[65536];
        for (;;) {
            settle();
            const ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) bytes.append(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EAGAIN || conn->queued() == 0) break;
        }
        std::vector<std::string> out;
        for (size_t at = 0, nl; (nl = bytes.find('\n', at)) != std::string::npos; at = nl + 1)
            out.push_back(bytes.substr(at, nl - at));
        return out;
    }
    bool peer_sees_end() {
        settle();
        char c;
        return recv(peer, &c, 1, MSG_DONTWAIT) == 0;
    }
};

int64_t error_code(const std::string& line) {
    const json::value v = json::parse(line);
    return v.at("error").at("code").as_int64();
}

TEST(LineConn, LinesComeWholeWhateverTheReadsAndTheOverlongOneIsAnsweredThenClosed) {
    Pair p({.line_cap = 16, .close_above = 1 << 20});
    EXPECT_TRUE(p.say("one\r\ntw"));
    EXPECT_TRUE(p.say("o\n\nthree\n"));
    EXPECT_EQ(p.lines, (std::vector<std::string>{"one", "two", "", "three"}));
    p.say(std::string(17, 'x'));  // over the cap before its end
    p.say("\nfour\n");            // to a connection closing or closed
    EXPECT_EQ(p.lines.size(), 4u) << "nothing after the overlong line is served";
    const std::vector<std::string> heard = p.heard();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(error_code(heard[0]), dorv::wire::line_too_long);
    EXPECT_TRUE(p.peer_sees_end());
    EXPECT_EQ(p.closes, 1);
}

// A peer that pipelines requests and reads nothing: what it asked waits
// unserved past pause_above, notifications are dropped past drop_above,
// and past close_above the peer is told why and the connection closes with
// a write under way (the queue is emptied, never what the write uses).
TEST(LineConn, APeerThatDoesNotReadIsPausedThenSparedThenToldItFellBehind) {
    Pair p({.line_cap = 1024,
            .close_above = 256 * 1024,
            .pause_above = 32 * 1024,
            .drop_above = 32 * 1024,
            .behind_message = "fell behind"},
           4096);
    const std::string answer(1000, 'a');
    p.conn->on_line = [&](std::string_view line) {
        p.lines.emplace_back(line);
        p.conn->send(answer);
    };
    std::string requests;
    for (int i = 0; i < 200; ++i) requests += "r\n";
    EXPECT_TRUE(p.say(requests));
    const size_t served = p.lines.size();
    EXPECT_LT(served, 200u) << "requests wait while the answers do";
    EXPECT_GT(served, 0u);
    EXPECT_FALSE(p.conn->send_droppable("note")) << "a notification waits for no one";
    EXPECT_EQ(p.conn->dropped(), 1u);

    // Read, and the rest are served as fast as the peer reads.
    std::vector<std::string> heard = p.heard();
    for (int i = 0; i < 50 && p.lines.size() < 200; ++i) {
        const std::vector<std::string> more = p.heard();
        heard.insert(heard.end(), more.begin(), more.end());
    }
    EXPECT_EQ(p.lines.size(), 200u);
    EXPECT_EQ(heard.size(), 200u);
    EXPECT_GE(p.drains, 1);

    // Past close_above: the last line says why, then the end.
    size_t sent = 0;
    while (p.conn->send(std::string(8000, 'b')) && sent < 1000) ++sent;
    EXPECT_LT(sent, 1000u);
    heard = p.heard();
    ASSERT_FALSE(heard.empty());
    EXPECT_LT(heard.size(), sent) << "what waited was dropped";
    const json::value last = json::parse(heard.back());
    EXPECT_EQ(last.at("error").at("message").as_string(), "fell behind");
    EXPECT_TRUE(p.peer_sees_end());
    EXPECT_EQ(p.closes, 1);
}

TEST(LineConn, APeerThatTakesNothingMoreIsStillHeardToItsLastWord) {
    Pair p({.line_cap = 1024, .close_above = 1 << 20});
    ASSERT_EQ(shutdown(p.peer, SHUT_RD), 0);
    EXPECT_TRUE(p.conn->send("hello"));
    p.settle();
    EXPECT_EQ(p.drains, 1) << "the failed write drops what waits";
    EXPECT_FALSE(p.conn->send("more")) << "nothing more is queued for a peer that takes nothing";
    EXPECT_TRUE(p.conn->is_open());
    EXPECT_TRUE(p.say("last words\n"));
    ASSERT_EQ(shutdown(p.peer, SHUT_WR), 0);
    p.settle();
    EXPECT_EQ(p.lines, (std::vector<std::string>{"last words"}));
    EXPECT_FALSE(p.conn->is_open());
    EXPECT_EQ(p.closes, 1);
}

// Where the peer says only requests, a failed write ends the connection:
// nothing read after it could be answered.
TEST(LineConn, APeerOfRequestsOnlyIsClosedAtTheFailedWrite) {
    Pair p({.line_cap = 1024, .close_above = 1 << 20, .read_after_failed_write = false});
    EXPECT_TRUE(p.say("first\n"));
    ASSERT_EQ(shutdown(p.peer, SHUT_RD), 0);
    EXPECT_TRUE(p.conn->send("answer"));
    p.settle();
    EXPECT_FALSE(p.conn->is_open());
    EXPECT_EQ(p.closes, 1);
    p.say("second\n");
    EXPECT_EQ(p.lines, (std::vector<std::string>{"first"}));
}

// A client connected to a host played here: host is its end, raw.
struct ClientOfAHost : testing::Test {
    char dir[32] = "/tmp/dorv-client-XXXXXX";
    std::string path;
    int listener = -1, host = -1;
    dorv::host::Client client;

    void SetUp() override {
        ASSERT_NE(mkdtemp(dir), nullptr);
        path = std::string(dir) + "/host.sock";
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        std::string error;
        ASSERT_TRUE(client.connect(path, &error)) << error;
        host = accept(listener, nullptr, nullptr);
        ASSERT_GE(host, 0);
    }
    void TearDown() override {
        if (host >= 0) close(host);
        close(listener);
        unlink(path.c_str());
        rmdir(dir);
    }
    void say(const std::string& lines) {
        ASSERT_EQ(write(host, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }
};

// A send runs the client's loop, which reads what the host has sent by
// then: the socket is quiet while that waits, so a poll loop (the terminal
// view's) must take it without waiting on the socket.
TEST_F(ClientOfAHost, WhatASendReadsWaitsInPendingWhileTheSocketIsQuiet) {
    const std::string note = R"({"jsonrpc":"2.0","method":"output","params":{}})"
                             "\n";
    say(note);
    usleep(20000);

    EXPECT_NE(client.send("status", {}), 0);
    EXPECT_TRUE(client.pending());
    pollfd p{client.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 50), 0) << "the note was read off the socket by the send";
    std::vector<json::object> taken;
    EXPECT_TRUE(client.take_available([&](json::object m) { taken.push_back(std::move(m)); }));
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].at("method").as_string(), "output");
    EXPECT_FALSE(client.pending());

    char buf[256];
    const ssize_t n = read(host, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("\"status\""), std::string::npos);
}

// A follower asks for a snapshot, which covers the changes that come before
// its answer: those are dropped, but the program's end, if it comes then,
// is kept for the follower, which would otherwise wait for it for ever.
TEST_F(ClientOfAHost, ASnapshotsCallDropsTheChangesBeforeItButNotTheEnd) {
    // What the host says before the answer to the client's first request (id 1).
    const std::string said = R"({"jsonrpc":"2.0","method":"watch/changed","params":{"watches":[]}})"
                             "\n"
                             R"({"jsonrpc":"2.0","method":"exited","params":{"code":0}})"
                             "\n"
                             R"({"jsonrpc":"2.0","method":"watch/changed","params":{"watches":[]}})"
                             "\n"
                             R"({"jsonrpc":"2.0","id":1,"result":{"watches":[]}})"
                             "\n";
    say(said);
    json::object answer;
    ASSERT_TRUE(client.call("watch/get", {}, &answer, true));
    EXPECT_EQ(answer.at("id").as_int64(), 1);
    close(host);  // nothing more comes
    host = -1;
    json::object next;
    ASSERT_TRUE(client.next(&next)) << "the end was dropped with the changes";
    EXPECT_EQ(next.at("method").as_string(), "exited");
    EXPECT_FALSE(client.next(&next)) << "nothing else was kept";
}

}  // namespace
