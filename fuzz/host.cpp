// dorv-host's side of both sockets: what a program's agent sends it (hello,
// watch changes, results, heap groups, traps, stops, the exit, answers to the
// host's own requests, and lines that are none of these) and what a view
// asks of it. A fresh core per input, linked to the target over a real
// socket pair; its event loop runs after every line. Nothing the peers send
// may throw out of the loop or stop the core answering: after each input
// every view request got one JSON-RPC answer, and every snapshot the views
// read serialises. The agent's messages and answers come well formed and
// broken (a field dropped or of another type, a number out of range, a
// 900 KB string): what the host forwards to its views and keeps for them
// must have the agent's shapes, and no line it writes holds a number that
// is not JSON.
#include <sys/socket.h>

#include <boost/json.hpp>
#include <cmath>
#include <string>
#include <vector>

#include "cli/stop_text.h"
#include "fuzz.h"
#include "protocol/wire.h"
#include "server/agent_shapes.h"
#include "server/core.h"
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
            static const char* const keys[] = {
                "index",   "kind",      "name",    "text",   "number", "live",  "groups",
                "watches", "status",    "leaks",   "topics", "after",  "value", "stop",
                "reason",  "unhandled", "restart", "from",   "count",  "frames"};
            json::object o;
            for (int n = in.byte() % 4; n > 0; --n)
                o[keys[in.byte() % std::size(keys)]] = any_value(in, depth + 1);
            return o;
        }
    }
}

json::object any_params(Input& in) {
    const json::value v = any_value(in, 1);
    if (v.is_object()) return v.as_object();
    return json::object{{"watches", v}, {"index", any_value(in, 2)}};
}

// Well-formed params of each of the agent's messages and answers, as the
// agent writes them; shaped() takes one and breaks it or not: a field
// dropped, its type changed, a number out of range, a 900 KB string.
json::object watch_entry(Input& in) {
    json::object w{{"index", in.byte() % 64},
                   {"name", "w"},
                   {"kind", in.flag() ? "stats" : "text"},
                   {"text", "3"}};
    if (w.at("kind") == "stats")
        w.insert({{"n", 3}, {"min", 1}, {"max", 4.5}, {"last", 4}, {"mean", 2.5}});
    return w;
}

json::object heap_listing(Input& in) {
    json::array groups;
    for (int n = in.byte() % 3; n > 0; --n)
        groups.push_back(json::object{{"type", "Node"}, {"count", 2}, {"bytes", 64}});
    return {{"live", true},
            {"registry", true},
            {"overflowed", false},
            {"groups", std::move(groups)},
            {"blocks", 2},
            {"bytes", 64},
            {"more", 0}};
}

json::object stop_params(Input& in) {
    json::array slots{
        json::object{{"index", 0},
                     {"word", "0x10"},
                     {"kind", "ref"},
                     {"text", "Node, live"},
                     {"ref",
                      {{"address", "0x10"},
                       {"state", "live"},
                       {"type", "Node"},
                       {"offset", 0},
                       {"size", 8},
                       {"elem_size", 8},
                       {"index", 0},
                       {"noted_at", 1}}}},
        json::object{{"index", 1}, {"word", "0x3"}, {"kind", "int"}, {"value", 3}, {"text", "3"}}};
    json::object frame{{"index", 0},
                       {"name", "main"},
                       {"loc", "m.c:4"},
                       {"nslots", 2},
                       {"slots", std::move(slots)},
                       {"slots_clipped", in.flag()}};
    json::object stop{{"stop", 1},
                      {"reason", "exception"},
                      {"restarts", json::array{json::object{{"index", 0}, {"name", "retry"}}}},
                      {"can_restart", true},
                      {"frame_count", 3},
                      {"frames", json::array{frame}},
                      {"frames_truncated", false}};
    if (in.flag())
        stop["condition"] = {
            {"name", "BoundsError"}, {"text", "index 5"}, {"start", 5}, {"end", 5}, {"length", 3}};
    return stop;
}

json::object version_info() {
    return {
        {"path", "/m/a.v1.so"},
        {"module", "a"},
        {"version", 1},
        {"running", true},
        {"entries", json::array{json::object{{"name", "score"}, {"kind", "global"}, {"size", 8}}}},
        {"again", false},
        {"waiting", true},
        {"names_used", 3},
        {"names_cap", 4096}};
}

json::value well_formed(std::string_view method, Input& in) {
    if (method == "hello") return json::object{{"protocol", 1}, {"pid", 7}};
    if (method == "watch/changed" || method == "watch/get")
        return json::object{{"watches", json::array{watch_entry(in), watch_entry(in)}},
                            {"overflowed", false}};
    if (method == "result/new" || method == "result/get")
        return json::object{
            {"number", in.byte()}, {"len", 2}, {"clipped", false}, {"text", "r2"}, {"missed", 0}};
    if (method == "heap/groups" || method == "heap/get") return heap_listing(in);
    if (method == "trap")
        return json::object{{"name", "bounds"}, {"watches", json::array{watch_entry(in)}}};
    if (method == "stopped") return stop_params(in);
    if (method == "resumed")
        return json::object{{"stop", 1}, {"how", "restart"}, {"restart", "retry"}};
    if (method == "exited")
        return json::object{
            {"status", 3}, {"watches", json::array{watch_entry(in)}}, {"leaks", heap_listing(in)}};
    if (method == "code/switched")
        return json::object{
            {"path", "/m/a.v2.so"}, {"module", "a"}, {"version", 2}, {"switches", 1}};
    if (method == "code/load") return version_info();
    if (method == "code/versions")
        return json::object{{"loader", true},
                            {"versions", json::array{version_info()}},
                            {"switches", 0},
                            {"names_used", 3},
                            {"names_cap", 9}};
    if (method == "status")
        return json::object{{"pid", 7},
                            {"protocol", 1},
                            {"watching", true},
                            {"watch_count", 1},
                            {"watch_overflowed", false},
                            {"result_number", 2},
                            {"registry", true},
                            {"registry_overflowed", false},
                            {"blocks_live", 1},
                            {"agent", json::object{}}};
    if (method == "frames/get") {
        json::object f = stop_params(in);
        return json::object{{"state", "stopped"},       {"count", 3},         {"from", 0},
                            {"frames", f.at("frames")}, {"truncated", false}, {"stop", 1},
                            {"reason", "pause"}};
    }
    if (method == "subscribe" || method == "unsubscribe")
        return json::object{{"topics", json::array{"watches"}}, {"result_number", 0}};
    if (method == "watch/reset") return nullptr;
    if (method == "names/get" || method == "names/set") {
        json::object n{{"index", 0},       {"kind", "global"}, {"size", 8},
                       {"parked", true},   {"name", "score"},  {"hex", "0x0100000000000000"},
                       {"clipped", false}, {"i64", 1},         {"f64", 4.9e-324}};
        if (method == "names/set") return n;
        return json::object{{"names", json::array{n}}};
    }
    return json::object{};
}

// One of the value's objects or lists, reached by the input's choices.
json::value* somewhere(json::value& v, Input& in) {
    json::value* at = &v;
    for (int depth = 0; depth < 6 && in.flag(); ++depth) {
        if (at->is_object() && !at->as_object().empty()) {
            auto& o = at->as_object();
            at = &(o.begin() + static_cast<long>(in.below(o.size())))->value();
        } else if (at->is_array() && !at->as_array().empty()) {
            auto& a = at->as_array();
            at = &a[in.below(a.size())];
        } else {
            break;
        }
    }
    return at;
}

// Breaks v (or not) in one of the ways a faulty agent would; a raw number
// text to put in place of the marker string is left in *raw.
void break_shape(json::value& v, Input& in, std::string* raw) {
    for (int n = in.byte() % 3; n > 0; --n) {
        json::value* at = somewhere(v, in);
        switch (in.byte() % 6) {
            case 0:
                if (at->is_object() && !at->as_object().empty()) {
                    auto& o = at->as_object();
                    o.erase(o.begin() + static_cast<long>(in.below(o.size())));
                }
                break;
            case 1: *at = any_value(in, 2); break;
            case 2: *at = std::string(900 * 1024, 'x'); break;
            case 3: {
                static const char* const numbers[] = {"1e400", "-1e400", "18446744073709551616",
                                                      "-1", "4.5"};
                *raw = numbers[in.byte() % std::size(numbers)];
                *at = "@@raw@@";
                break;
            }
            case 4: *at = in.flag() ? json::value(-1) : json::value(int64_t{1} << 62); break;
            default: break;
        }
    }
}

std::string shaped_text(const json::object& message, const std::string& raw) {
    std::string text = json::serialize(message);
    if (!raw.empty())
        if (const size_t at = text.find("\"@@raw@@\""); at != std::string::npos)
            text.replace(at, 9, raw);
    return text;
}

void no_bad_numbers(const json::value& v) {
    FUZZ_CHECK(dorv::wire::all_finite(v), "the host wrote a number that is not JSON: %.300s",
               json::serialize(v).c_str());
}

// What the host forwards to its views has the agent's shapes, so that a
// view reads its fields without a check of its own.
void forwarded(const json::object& n) {
    no_bad_numbers(n);
    const std::string_view method = n.at("method").as_string();
    static const json::object none;
    const json::value* p = n.if_contains("params");
    const json::object& params = p && p->is_object() ? p->as_object() : none;
    if (method == "output" || method == "disconnected") return;
    const std::string fault = dorv::host::notification_fault(method, params);
    FUZZ_CHECK(fault.empty(), "the host forwarded a malformed %.*s (%s)",
               static_cast<int>(method.size()), method.data(), fault.c_str());
}

// What the terminal views make of the stop the core keeps.
void show_stop(const json::object& stop) {
    if (stop.empty()) return;
    (void)dorv::host::stop_title(stop);
    (void)dorv::host::stack_lines(stop.at("frames").as_array());
    (void)dorv::host::restart_lines(stop.at("restarts").as_array());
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
        view = core.add_view([](const dorv::host::Note& note) { forwarded(note.message); });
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
            const ssize_t n = send(program, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
                break;  // the host closed the link
            if (n > 0) off += static_cast<size_t>(n);
            else pump();
        }
        pump();
    }
    // The ids of the requests the host sent to the agent so far.
    std::vector<json::value> requests() {
        char buf[65536];
        ssize_t n;
        while ((n = read(program, buf, sizeof buf)) > 0)
            from_host.append(buf, static_cast<size_t>(n));
        std::vector<json::value> ids;
        methods.clear();
        size_t nl;
        while ((nl = from_host.find('\n')) != std::string::npos) {
            const std::string line = from_host.substr(0, nl);
            from_host.erase(0, nl + 1);
            boost::system::error_code ec;
            const json::value v = json::parse(line, ec);
            FUZZ_CHECK(!ec && v.is_object(),
                       "the host sent the agent a line that is not an object: %.300s (%s)",
                       line.c_str(), ec.message().c_str());
            if (const json::value* id = v.as_object().if_contains("id")) {
                ids.push_back(*id);
                const json::value* m = v.as_object().if_contains("method");
                methods.push_back(m && m->is_string() ? std::string(m->as_string())
                                                      : std::string());
            }
        }
        return ids;
    }
    std::vector<std::string> methods;  // of the requests requests() gave, in order
};

void agent_says(Link& link, Input& in) {
    static const char* const methods[] = {
        "hello",  "watch/changed", "result/new", "heap/groups",  "trap",
        "exited", "stopped",       "resumed",    "disconnected", "other"};
    switch (in.byte() % 6) {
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
        case 2:
        case 3: {  // a message of the agent's, well formed or broken in one place or a few
            static const char* const shaped[] = {"hello",       "watch/changed", "result/new",
                                                 "heap/groups", "trap",          "exited",
                                                 "stopped",     "resumed",       "code/switched"};
            const char* method = shaped[in.byte() % std::size(shaped)];
            json::value params = well_formed(method, in);
            std::string raw;
            break_shape(params, in, &raw);
            link.say(shaped_text(
                json::object{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}, raw));
            break;
        }
        case 4: {  // the answers the host waits for, well formed or broken
            std::vector<json::value> ids = link.requests();
            for (size_t k = 0; k < ids.size(); ++k) {
                json::object answer{{"jsonrpc", "2.0"}, {"id", ids[k]}};
                std::string raw;
                if (in.byte() % 4 == 0) {
                    json::value error = json::object{{"code", -32000}, {"message", "gone"}};
                    break_shape(error, in, &raw);
                    answer["error"] = error;
                } else {
                    json::value result = well_formed(link.methods[k], in);
                    break_shape(result, in, &raw);
                    answer["result"] = result;
                }
                link.say(shaped_text(answer, raw));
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
    static const char* const methods[] = {"status",         "watch/get",      "watch/reset",
                                          "result/get",     "result/history", "heap/get",
                                          "output/get",     "subscribe",      "unsubscribe",
                                          "break/set",      "pause",          "continue",
                                          "restart/choose", "frames/get",     "stopped/get",
                                          "code/versions",  "names/get",      "none"};
    json::object request{{"jsonrpc", "2.0"},
                         {"id", static_cast<int64_t>(in.u16())},
                         {"method", methods[in.byte() % std::size(methods)]}};
    if (in.flag()) request["params"] = any_params(in);
    // What a view can send is what parses: its text goes through the parser
    // (which refuses bad UTF-8) before the request reaches the core.
    boost::system::error_code ec;
    const json::value parsed = json::parse(json::serialize(request), ec);
    if (ec) return;
    request = parsed.as_object();
    ++link.answers_due;
    dorv::host::serve_view_request(
        link.core, link.view, link.wants, request, [&link](json::object answer) {
            const json::value* version = answer.if_contains("jsonrpc");
            no_bad_numbers(answer);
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
            case 0:
            case 1:
            case 2:
            case 3: agent_says(link, in); break;
            case 4:
            case 5: view_asks(link, in); break;
            case 6: {
                const std::string bytes = in.bytes(100);
                link.core.program_output(in.flag() ? 1 : 2, bytes);
                break;
            }
            default:
                if (in.byte() % 4 == 0) link.core.program_ended(static_cast<int>(in.u16()));
                break;
        }
        show_stop(link.core.stopped());
    }
    // The agent's requests still open get a program_gone answer when the
    // link closes; the views' must all be answered by then.
    shutdown(link.program, SHUT_RDWR);
    link.pump();
    FUZZ_CHECK(link.answers_due == 0, "%d view requests were never answered", link.answers_due);
    for (const json::object& snapshot :
         {link.core.status(), link.core.watches_snapshot(), link.core.heap_snapshot(true),
          link.core.heap_snapshot(false), link.core.output_snapshot(), link.core.trap(),
          link.core.leaks(), link.core.stopped()})
        no_bad_numbers(snapshot);
    no_bad_numbers(link.core.result_transcript(0));
    // What views read of the kept state has the shapes of the agent's answers.
    using dorv::host::result_fault;
    for (const auto& [method, value] :
         {std::pair<const char*, json::value>{"watch/get", link.core.watches_snapshot()},
          {"heap/get", link.core.heap_snapshot(true)},
          {"heap/get", link.core.heap_snapshot(false)},
          {"result/get", link.core.latest_result()}}) {
        const std::string fault = result_fault(method, value);
        FUZZ_CHECK(fault.empty(), "the kept state for %s is malformed (%s)", method, fault.c_str());
    }
    return 0;
}
