// dorv-host's side of both sockets: what a program's agent sends it (hello,
// watch changes, results, heap groups, traps, stops, the exit, answers to the
// host's own requests, and lines that are none of these) and what a view
// asks of it. A fresh core per input, linked to the target over a real
// socket pair; its event loop runs after every line. Nothing the peers send
// may throw out of the loop or stop the core answering: after each input
// every view request got one JSON-RPC answer, and every snapshot the views
// read serialises.
#include <sys/socket.h>

#include <boost/json.hpp>
#include <cmath>
#include <string>
#include <vector>

#include "server/core.h"
#include "fuzz.h"
#include "server/view_server.h"

namespace {

namespace json = boost::json;
using dorv::fuzz::Input;

json::value any_value(Input& in, int depth = 0) {
    switch (in.byte() % (depth > 2 ? 6 : 8)) {
        case 0: return nullptr;
        case 1: return in.flag();
        case 2: return static_cast<int64_t>(in.i64() % 1000) - 10;
        case 3: {  // what a JSON text can hold: no NaN, no infinity
            const double d = in.f64();
            return std::isfinite(d) ? d : 0.5;
        }
        case 4: return in.i64();
        case 5: return json::string(in.bytes(16));
        case 6: {
            json::array a;
            for (int n = in.byte() % 4; n > 0; --n) a.push_back(any_value(in, depth + 1));
            return a;
        }
        default: {
            static const char* const keys[] = {"index", "kind", "name", "text", "number", "live", "groups",
                                               "watches", "status", "leaks", "topics", "after", "value", "stop",
                                               "reason", "unhandled", "restart", "from", "count", "frames"};
            json::object o;
            for (int n = in.byte() % 4; n > 0; --n) o[keys[in.byte() % std::size(keys)]] = any_value(in, depth + 1);
            return o;
        }
    }
}

json::object any_params(Input& in) {
    const json::value v = any_value(in, 1);
    if (v.is_object()) return v.as_object();
    return json::object{{"watches", v}, {"index", any_value(in, 2)}};
}

struct Link {
    boost::asio::io_context io;
    dorv::host::Core core{io};
    int program = -1;  // the agent's end, played by the target
    std::string from_host;
    int view = 0;
    dorv::host::ViewWants wants;
    int answers_due = 0;

    Link() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) abort();
        core.attach_agent(dorv::host::local::socket(io, dorv::host::local(), fds[0]));
        program = fds[1];
        view = core.add_view([](const json::object& n) { (void)json::serialize(n); });
    }
    ~Link() { close(program); }

    void pump() {
        for (int i = 0; i < 64 && io.poll() > 0; ++i) {
        }
        io.restart();
    }
    void say(const std::string& line) {
        const std::string bytes = line + "\n";
        size_t off = 0;
        for (int tries = 0; off < bytes.size() && tries < 1000; ++tries) {
            const ssize_t n = write(program, bytes.data() + off, bytes.size() - off);
            if (n > 0) off += static_cast<size_t>(n);
            else pump();
        }
        pump();
    }
    // The ids of the requests the host sent to the agent so far.
    std::vector<json::value> requests() {
        char buf[65536];
        ssize_t n;
        while ((n = read(program, buf, sizeof buf)) > 0) from_host.append(buf, static_cast<size_t>(n));
        std::vector<json::value> ids;
        size_t nl;
        while ((nl = from_host.find('\n')) != std::string::npos) {
            const std::string line = from_host.substr(0, nl);
            from_host.erase(0, nl + 1);
            boost::system::error_code ec;
            const json::value v = json::parse(line, ec);
            FUZZ_CHECK(!ec && v.is_object(), "the host sent the agent a line that is not an object: %.300s (%s)",
                       line.c_str(), ec.message().c_str());
            if (const json::value* id = v.as_object().if_contains("id")) ids.push_back(*id);
        }
        return ids;
    }
};

void agent_says(Link& link, Input& in) {
    static const char* const methods[] = {"hello", "watch/changed", "result/new", "heap/groups", "trap",
                                          "exited", "stopped", "resumed", "disconnected", "other"};
    switch (in.byte() % 4) {
        case 0:  // raw bytes
        {
            std::string line = in.bytes(200);
            for (char& c : line) c = c == '\n' ? ' ' : c;
            link.say(line);
            break;
        }
        case 1: {  // answers to the host's requests, or to ids it never used
            std::vector<json::value> ids = link.requests();
            if (ids.empty() || in.flag()) ids.push_back(any_value(in, 2));
            for (const json::value& id : ids) {
                json::object answer{{"jsonrpc", "2.0"}, {"id", id}};
                if (in.flag()) answer["result"] = any_value(in, 1);
                else answer["error"] = any_value(in, 1);
                link.say(json::serialize(answer));
            }
            break;
        }
        default: {
            json::object n{{"jsonrpc", "2.0"}, {"method", methods[in.byte() % std::size(methods)]}};
            if (in.byte() % 8 != 0) n["params"] = any_params(in);
            link.say(json::serialize(n));
            break;
        }
    }
}

void view_asks(Link& link, Input& in) {
    static const char* const methods[] = {"status", "watch/get", "watch/reset", "result/get", "result/history",
                                          "heap/get", "output/get", "subscribe", "unsubscribe", "break/set",
                                          "pause", "continue", "restart/choose", "frames/get", "stopped/get",
                                          "none"};
    json::object request{{"jsonrpc", "2.0"}, {"id", static_cast<int64_t>(in.u16())},
                         {"method", methods[in.byte() % std::size(methods)]}};
    if (in.flag()) request["params"] = any_params(in);
    // What a view can send is what parses: its text goes through the parser
    // (which refuses bad UTF-8) before the request reaches the core.
    boost::system::error_code ec;
    const json::value parsed = json::parse(json::serialize(request), ec);
    if (ec) return;
    request = parsed.as_object();
    ++link.answers_due;
    dorv::host::serve_view_request(link.core, link.view, link.wants, request, [&link](json::object answer) {
        const json::value* version = answer.if_contains("jsonrpc");
        FUZZ_CHECK(version && version->is_string() && version->as_string() == "2.0" &&
                       (answer.contains("result") != answer.contains("error")),
                   "a view got %s", json::serialize(answer).c_str());
        --link.answers_due;
    });
    link.pump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    Link link;
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        switch (in.byte() % 8) {
            case 0: case 1: case 2: case 3: agent_says(link, in); break;
            case 4: case 5: view_asks(link, in); break;
            case 6: {
                const std::string bytes = in.bytes(100);
                link.core.program_output(in.flag() ? 1 : 2, bytes);
                break;
            }
            default:
                if (in.byte() % 4 == 0) link.core.program_ended(static_cast<int>(in.u16()));
                break;
        }
    }
    // The agent's requests still open get a program_gone answer when the
    // link closes; the views' must all be answered by then.
    shutdown(link.program, SHUT_RDWR);
    link.pump();
    FUZZ_CHECK(link.answers_due == 0, "%d view requests were never answered", link.answers_due);
    for (const json::object& snapshot :
         {link.core.status(), link.core.watches_snapshot(), link.core.heap_snapshot(true),
          link.core.heap_snapshot(false), link.core.output_snapshot(), link.core.trap(), link.core.leaks(),
          link.core.stopped()})
        (void)json::serialize(snapshot);
    (void)json::serialize(link.core.result_transcript(0));
    return 0;
}
