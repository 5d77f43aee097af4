// The development agent's socket protocol: JSON-RPC 2.0, one message a line.
// The target listens on a Unix socket of its own, starts the agent, which
// connects to it, and plays the host: it writes the input's lines (raw
// bytes as they come, and requests built from the input's choices of
// method, id and params) while the program thread, the target itself,
// changes the records the agent reads. Every line the agent writes back
// must be one JSON-RPC 2.0 object; every built request gets exactly one
// answer with its id; and after each input a status request must be
// answered within a bound, so an agent that hangs or dies is a finding.
#include <dorv/dev_reg.h>
#include <dorv/dev_result.h>
#include <dorv/dev_watch.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <string>

#include "agent.h"
#include "fuzz.h"
#include "protocol/wire.h"

namespace {

namespace json = boost::json;
using dorv::fuzz::Input;

int conn = -1;        // the host's end of the connection
std::string pending;  // bytes read that do not yet end a line
uint64_t next_id = 0;
std::map<std::string, int> awaited;  // ids of built requests, as written -> answers still due
bool closing = false;  // a line past the cap was sent: the agent answers -32001 and closes

void check_line(const std::string& line);

// Reads what the agent has written so far (waiting at most ms for it);
// false once the connection has ended.
bool read_some(int ms) {
    pollfd p{conn, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char buf[65536];
    const ssize_t n = read(conn, buf, sizeof buf);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        check_line(line);
    }
    return true;
}

// Writes all of bytes, reading the agent's answers meanwhile: an agent that
// stops reading while its answers wait unread must not stall a host that
// reads them.
void send_all(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        pollfd p{conn, POLLOUT | POLLIN, 0};
        poll(&p, 1, 100);
        if (p.revents & POLLIN) {
            FUZZ_CHECK(read_some(0) || closing, "the agent closed the connection");
            if (closing && (p.revents & POLLHUP)) return;
        }
        if (!(p.revents & POLLOUT)) continue;
        const ssize_t n =
            send(conn, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && closing && (errno == EPIPE || errno == ECONNRESET)) return;
        FUZZ_CHECK(n > 0 || errno == EINTR || errno == EAGAIN,
                   "the agent closed the connection (%s)", strerror(errno));
        if (n > 0) off += static_cast<size_t>(n);
    }
}

// One line from the agent: a JSON-RPC 2.0 object, a notification or an
// answer; an answer to a built request is counted off by its id as written.
void check_line(const std::string& line) {
    boost::system::error_code ec;
    const json::value v = json::parse(line, ec);
    // The parser refuses NaN and Infinity, the words a number that is not
    // JSON is written as (an id is answered as it was written, 1e400 too).
    FUZZ_CHECK(!ec && v.is_object(), "the agent wrote a line that is not a JSON object: %.200s",
               line.c_str());
    const json::object& o = v.as_object();
    const json::value* version = o.if_contains("jsonrpc");
    FUZZ_CHECK(version && version->is_string() && version->as_string() == "2.0",
               "no \"jsonrpc\": \"2.0\": %.200s", line.c_str());
    if (o.contains("method")) return;  // a notification
    FUZZ_CHECK(o.contains("id") && (o.contains("result") != o.contains("error")),
               "an answer needs an id and one of result and error: %.200s", line.c_str());
    if (const json::value* err = o.if_contains("error")) {
        FUZZ_CHECK(err->is_object() && err->as_object().if_contains("code") &&
                       err->as_object().at("code").is_int64() &&
                       err->as_object().if_contains("message"),
                   "an error without code and message: %.200s", line.c_str());
        if (closing && err->as_object().at("code") == -32001)
            closing = false;  // the answer to the long line
    }
    const auto it = awaited.find(dorv::wire::id_text(line));
    if (it != awaited.end()) {
        FUZZ_CHECK(it->second > 0, "a second answer to %s", it->first.c_str());
        if (--it->second == 0) awaited.erase(it);
    }
}

// Reads what the agent wrote until `until` is answered or the bound passes.
void drain(const std::string& until, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (awaited.count(until) != 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        FUZZ_CHECK(left.count() > 0, "the agent did not answer %s within %lld ms", until.c_str(),
                   static_cast<long long>(bound.count()));
        FUZZ_CHECK(read_some(static_cast<int>(left.count())), "the agent closed the connection");
    }
}

// A request with the id written as id_text (JSON text), awaited by it.
// A request whose text does not parse (params with bytes that are not
// UTF-8, or a NaN) is answered as not JSON, without its id: it is not awaited.
std::string request_as(const std::string& method, const json::object& params,
                       const std::string& id_text) {
    json::object r{{"jsonrpc", "2.0"}, {"method", method}};
    if (!params.empty()) r["params"] = params;
    std::string text = json::serialize(r);
    text.insert(1, "\"id\":" + id_text + ",");
    boost::system::error_code ec;
    (void)json::parse(text, ec);
    if (!ec) awaited[id_text] += 1;
    return text + "\n";
}

std::string request(const std::string& method, const json::object& params) {
    return request_as(method, params, "\"q" + std::to_string(next_id++) + "\"");
}

// Ids that no double or integer holds exactly, each made unique by digits
// that keep it in its class.
std::string odd_id(Input& in) {
    const std::string n = std::to_string(next_id++);
    switch (in.byte() % 5) {
        case 0: return "1" + n + "e400";
        case 1: return "-1" + n + "e400";
        case 2: return "18446744073709551616" + n;
        case 3: return "-0.0" + n + "0";
        default: return n + ".0e0";
    }
}

json::value any_value(Input& in) {
    switch (in.byte() % 7) {
        case 0: return nullptr;
        case 1: return in.flag();
        case 2: return static_cast<int64_t>(in.i64() % 100000);
        case 3: return in.f64();
        case 4: return json::string(in.bytes(12));
        case 5: return json::array{"watches", "results", "heap"};
        default: return json::array{json::string(in.bytes(8))};
    }
}

std::string built_request(Input& in) {
    static const char* const methods[] = {"status",   "watch/get",   "watch/reset",    "result/get",
                                          "heap/get", "subscribe",   "unsubscribe",    "break/set",
                                          "pause",    "continue",    "restart/choose", "frames/get",
                                          "ping",     "nothing/such"};
    static const char* const keys[] = {
        "topics",    "live",    "heap_live", "watches_ms", "results_ms", "heap_ms", "index",
        "unhandled", "idle_ms", "from",      "count",      "restart",    "stop",    "x"};
    json::object params;
    for (int n = in.byte() % 4; n > 0; --n)
        params[keys[in.byte() % std::size(keys)]] = any_value(in);
    return request(methods[in.byte() % std::size(methods)], params);
}

// The program thread's side: records change while the agent reads them.
void program_step(Input& in) {
    static const char* const names[] = {"Vec<u8>", "Map<str,i64>", "Node"};
    switch (in.byte() % 4) {
        case 0: dorv_dev_watch_i64(in.flag() ? "fps" : "frame", in.i64()); break;
        case 1: {
            const std::string text = in.bytes(40);
            dorv_dev_result_begin();
            dorv_dev_emit_str(text.data(), static_cast<int64_t>(text.size()));
            dorv_dev_result_end();
            break;
        }
        case 2: {
            const int k = in.byte() % 3;
            dorv_dev_reg_note(0x10000 + static_cast<uint64_t>(in.byte()) * 64, in.byte() + 1, 8,
                              names[k], static_cast<int64_t>(strlen(names[k])));
            break;
        }
        default: dorv_dev_reg_dead(0x10000 + static_cast<uint64_t>(in.byte()) * 64); break;
    }
}

void connect_agent() {
    const std::string path =
        dorv::fuzz::format("/tmp/dorv-fuzz-agent-%ld.sock", static_cast<long>(getpid()));
    unlink(path.c_str());
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0)
        abort();
    FUZZ_CHECK(dorv_agent_start(path.c_str()) == 1, "the agent did not start");
    pollfd p{listener, POLLIN, 0};
    FUZZ_CHECK(poll(&p, 1, 5000) == 1, "the agent did not connect");
    conn = accept(listener, nullptr, nullptr);
    close(listener);
    unlink(path.c_str());  // connected: the name is no longer needed
    FUZZ_CHECK(conn >= 0, "accept");
    static const bool stop_at_exit = atexit([] { dorv_agent_stop(); }) == 0;
    (void)stop_at_exit;
}

// Ends the agent and starts it again on a fresh connection (after a line
// past the cap has closed the old one).
void reconnect() {
    close(conn);
    conn = -1;
    pending.clear();
    awaited.clear();
    closing = false;
    dorv_agent_stop();
    connect_agent();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (conn < 0) connect_agent();
    Input in(data, size);
    std::string out;
    bool too_long = false;
    int burst_budget = 6000;  // requests in bursts, per input
    for (int step = 0; step < 64 && !in.empty() && !too_long; ++step) {
        switch (in.byte() % 8) {
            case 0: {  // raw bytes up to the next newline, as a line
                std::string line = in.bytes(300);
                for (char& c : line) c = c == '\n' ? ' ' : c;
                out += line + "\n";
                break;
            }
            case 1: out += built_request(in); break;
            case 2: program_step(in); break;
            case 3: {  // a pipelined burst, far past the agent's queue caps
                static const char* const methods[] = {"status", "watch/get", "heap/get",
                                                      "result/get", "frames/get"};
                const std::string method = methods[in.byte() % std::size(methods)];
                for (int n = 1 + in.u16() % 5000; n > 0 && burst_budget > 0; --n, --burst_budget)
                    out += request(method, {});
                break;
            }
            case 4: out += request_as("status", {}, odd_id(in)); break;
            case 5: {  // what is queued goes now, then nothing is read for a while
                send_all(out);
                out.clear();
                usleep(1000u * (in.byte() % 64));
                break;
            }
            case 6: {  // a line of exactly the cap, or past it by a little
                const size_t over = in.flag() ? 1 + in.byte() % 9000 : 0;
                std::string line = over ? std::string("{") : request("status", {});
                if (!line.empty() && line.back() == '\n') line.pop_back();
                line.append(dorv::wire::request_line_cap + over - line.size(), ' ');
                out += line + "\n";
                too_long = over > 0;
                break;
            }
            default:  // a built request with its bytes changed here and there
            {
                std::string r = built_request(in);
                awaited.erase("\"q" + std::to_string(next_id - 1) +
                              "\"");  // its answer may no longer match
                for (int n = in.byte() % 4; n > 0 && r.size() > 1; --n) {
                    const size_t at = in.below(r.size() - 1);
                    const char c = static_cast<char>(in.byte());
                    r[at] = c == '\n' ? ' ' : c;
                }
                out += r;
                break;
            }
        }
    }
    if (too_long) {
        // Everything before the long line is answered, then one -32001, then the end.
        closing = true;
        send_all(out);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (read_some(100)) {
            FUZZ_CHECK(std::chrono::steady_clock::now() < deadline,
                       "the agent kept a line past its cap open");
        }
        FUZZ_CHECK(!closing, "a line past the cap got no -32001 before the connection closed");
        FUZZ_CHECK(awaited.empty(), "%zu requests before a line past the cap were never answered",
                   awaited.size());
        reconnect();
        return 0;
    }
    const std::string end = "\"q" + std::to_string(next_id) + "\"";
    out += request("status", {});
    send_all(out);
    drain(end, std::chrono::milliseconds(20000));
    FUZZ_CHECK(awaited.empty(), "%zu requests were never answered (one is %s)", awaited.size(),
               awaited.empty() ? "" : awaited.begin()->first.c_str());
    return 0;
}
