// dorv-host dap: a Debug Adapter Protocol adapter on standard input and
// output, so that an editor can launch a program under the host, stop on
// its unhandled errors, look at the stack with its values and choose a
// restart from the debug console with (restart NAME).
//
// The adapter is a host of its own (a Run) and one view of its core: the
// program's output, its results and the leak report at exit come to the
// editor as output events; the program reads /dev/null, since standard
// input and output are the editor's channel. The program starts at
// configurationDone (or at launch, when that comes later), so that the
// exception filter is set before it runs. Frames are numbered from 1 by
// their index in the chain, valid until the program goes on.
//
//   Filter "unhandled"   the break hook: stop on an unhandled error
//   scopes               Slots (the frame's), Watches, Heap, Restarts
//   evaluate             (restart NAME), (restart N), (restarts)
//   reload {"path"}      custom: a new version of a dorv-resident program's
//                        code, checked and loaded as `dorv-host reload` does
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "commands.h"
#include "server/run.h"
#include "cli/stop_text.h"
#include "common/say.h"

namespace dorv::host {

namespace {

// 16 << 20 is 16777216 bytes. A header that asks for more is rejected before its body is
// collected, so a bad length cannot make the input buffer grow without limit.
constexpr size_t dap_message_cap = 16 << 20;
// The program is shown to the editor as a single thread, so the threads answer and the stopped and
// continued events must carry the same id.
constexpr int64_t thread_id = 1;

// Variable references: the global scopes, then slots by frame, then the
// details of one reference slot.
constexpr int64_t ref_watches = 1, ref_heap = 2, ref_restarts = 3;
// The slots of frame index 2 are reference 1002. References from 4 to 999 belong to nothing, and
// variables() refuses them because they give a negative frame.
constexpr int64_t ref_slots_base = 1000;           // + frame index
// Slot 5 of frame index 3 is 1000000 + 3 * 1000 + 5 = 1003005. variables() undoes this with / 1000
// and % 1000, so the packing relies on slot indexes below 1000, and on slot references staying
// below this base. Change the factor in slot_variable() and variables() together.
constexpr int64_t ref_slot_detail_base = 1000000;  // + frame index * 1000 + slot index

std::string str(const json::object& obj, std::string_view key) { return wire::get_text(obj, key); }

// A write may take only part of the data, so this loops until everything is out. An interrupted
// call is tried again; on another failure the rest is dropped and the caller is not told. errno is
// meaningful only when the result is negative, hence the order of the two tests.
void write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        data += w;
        n -= static_cast<size_t>(w);
    }
}

// "path/file.c:48" or "path/file.c:48:7": the path and the line (0 when
// the location has none).
std::pair<std::string, int64_t> split_loc(const std::string& loc) {
    size_t colon = loc.rfind(':');
    auto all_digits = [](std::string_view s) {
        return !s.empty() && s.size() < 10 && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // The npos test must come first: npos + 1 wraps to 0, and the whole text would then be tested
    // as the number.
    if (colon == std::string::npos || !all_digits(std::string_view(loc).substr(colon + 1))) return {loc, 0};
    std::string path = loc.substr(0, colon);
    int64_t line = std::stoll(loc.substr(colon + 1));
    // With a plain "a/b.c:48" there is no second colon here, and the line already found stands.
    const size_t before = path.rfind(':');
    if (before != std::string::npos && all_digits(std::string_view(path).substr(before + 1))) {
        line = std::stoll(path.substr(before + 1));  // file:line:column
        path = path.substr(0, before);
    }
    return {path, line};
}

// Translates in both directions between the editor's requests and the host's core. Requests come
// in through read_more() and on_message(); what the core reports comes through on_view() and
// on_finished. Everything sent to the editor passes through send(). Its callbacks capture this, so
// the object must outlive the event loop that go() runs.
class Adapter {
public:
    // in_ is built on the event loop that run_ owns, so run_ has to be declared before in_:
    // members are constructed in order of declaration and destroyed in reverse.
    Adapter() : run_(Options{}), in_(run_.io()) {}
    int go();

private:
    void read_more();
    void on_message(const json::object& message);
    void respond(const json::object& request, json::object body = {});
    void refuse(const json::object& request, std::string_view message);
    void event(std::string_view name, json::object body = {});
    void send(json::object message);
    void output(std::string_view category, std::string_view text);
    void start_program();
    void on_view(const json::object& notification);
    void apply_wants();
    void print_leaks(const json::object& leaks);

    void launch(const json::object& request, const json::object& args);
    void stack_trace(const json::object& request, const json::object& args);
    void scopes(const json::object& request, const json::object& args);
    void variables(const json::object& request, const json::object& args);
    void exception_info(const json::object& request);
    void evaluate(const json::object& request, const json::object& args);
    void to_agent(const json::object& request, std::string_view method, json::object params,
                  std::function<json::object(const json::object&)> body);
    void end_program();
    void reload(const json::object& request, const json::object& args);

    Run run_;
    asio::posix::stream_descriptor in_;
    // Target of the one read in progress. It is reused for the next read, so its bytes are copied
    // to pending_ before anything else happens.
    std::array<char, 65536> buf_{};
    // Bytes received but not yet handled: possibly part of a message, possibly several messages.
    std::string pending_;
    // Numbers the messages the adapter sends, responses and events alike. It is separate from the
    // editor's own numbering, which comes back as request_seq.
    int64_t seq_ = 1;
    // The handle add_view() returned, which set_wants() needs to say whose wishes are changing.
    int view_ = 0;
    // launch_given_ and configured_ must both be true before the program starts, in whichever
    // order they come. ended_ keeps end_program() from signalling a process that is gone, and
    // exited_sent_ keeps the finish callback from sending the closing events a second time.
    bool launch_given_ = false, configured_ = false, started_ = false, ended_ = false, exited_sent_ = false;
    // The editor's last choice for the "unhandled" filter. It is off until setExceptionBreakpoints
    // turns it on, although the filter is advertised with a default of true.
    bool break_unhandled_ = false;
    bool quitting_ = false;
};

// Sets everything up, then stays in run_.serve() until the loop ends. The result is 1 only when
// standard input cannot be duplicated; the program's own exit code goes to the editor in the
// exited event, not through here.
int Adapter::go() {
    // Without this, writing to an editor that has closed its end would kill the adapter by signal.
    // Ignored, the write fails instead and write_all() returns.
    signal(SIGPIPE, SIG_IGN);
    // The stream closes the descriptor it is given, so it gets a duplicate and descriptor 0 itself
    // stays open.
    const int fd = dup(0);
    if (fd < 0) {
        say("dap: cannot read standard input: %s", strerror(errno));
        return 1;
    }
    // dup() does not carry over the close-on-exec flag, so it is set here. Otherwise a program
    // started by the host could inherit the editor's channel through this descriptor.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    in_.assign(fd);
    run_.options().keep = true;  // the adapter ends at disconnect, not with the program
    // Standard output carries the protocol, and program text mixed into it would break the message
    // framing. The output reaches the editor as output events through on_view() instead.
    run_.options().pass_output = false;
    run_.options().null_stdin = true;
    // The view has to exist before apply_wants(), which passes its handle on.
    view_ = run_.core().add_view([this](const json::object& n) { on_view(n); });
    apply_wants();
    read_more();
    run_.serve();
    return 0;
}

// Builds the complete set of wishes afresh each time, so it can be called again whenever
// break_unhandled_ changes. go() calls it once at the start and setExceptionBreakpoints on every
// change.
void Adapter::apply_wants() {
    ViewWants wants;
    wants.topics = Topic::output | Topic::results;
    wants.break_unhandled = break_unhandled_;
    run_.core().set_wants(view_, wants, nullptr);
}

// Messages are "Content-Length: N" headers, a blank line, then N bytes of JSON.
void Adapter::read_more() {
    // Only one read is outstanding at a time: the handler takes as many whole messages as it can
    // from pending_ and then calls read_more() again. A path that returns without that call ends
    // the reading for good.
    in_.async_read_some(asio::buffer(buf_), [this](boost::system::error_code ec, size_t n) {
        if (ec) {
            // The editor went away: so does the program.
            end_program();
            run_.io().stop();
            return;
        }
        // A read may end anywhere, even inside a header, so the bytes are added to what is left
        // from the last one and the search starts again from the front.
        pending_.append(buf_.data(), n);
        for (;;) {
            const size_t head_end = pending_.find("\r\n\r\n");
            if (head_end == std::string::npos) {
                // No blank line within 8192 bytes means the other side is not speaking the
                // protocol. The limit applies only while the end of the header is missing; a long
                // body that has its header is not affected.
                if (pending_.size() > 8192) {
                    say("dap: a header without its end; closing");
                    return end_program(), run_.io().stop();
                }
                break;
            }
            // Stays empty when the field is absent, has no number or asks for more than the cap.
            // If the field is repeated, the last acceptable value counts.
            std::optional<size_t> length;
            size_t at = 0;
            while (at < head_end) {
                // This always finds something: the blank line's own "\r\n" at head_end closes the
                // last field. Stepping over it puts at beyond head_end and ends the loop.
                const size_t eol = pending_.find("\r\n", at);
                const std::string field = pending_.substr(at, eol - at);
                at = eol + 2;
                if (strncasecmp(field.c_str(), "Content-Length:", 15) == 0) {
                    char* end = nullptr;
                    // A negative number wraps to a huge value and an overflowing one becomes the
                    // maximum, so the test against the cap turns both away. An unmoved end means
                    // there were no digits at all.
                    const unsigned long long v = strtoull(field.c_str() + 15, &end, 10);
                    if (end != field.c_str() + 15 && v <= dap_message_cap) length = v;
                }
            }
            // Without a length the start of the next message is unknown, so there is no way to
            // pick up the stream again and the session ends.
            if (!length) {
                say("dap: a message without a Content-Length of at most %zu bytes; closing", dap_message_cap);
                return end_program(), run_.io().stop();
            }
            // The 4 is the blank line's "\r\n\r\n". With "Content-Length: 17", head_end is 18, the
            // body starts at 22 and the message is complete at 39 bytes. With fewer, the loop is
            // left and more is read.
            if (pending_.size() < head_end + 4 + *length) break;
            const std::string body = pending_.substr(head_end + 4, *length);
            // The message is taken out before it is looked at, so that one which is ignored or
            // fails in its handler is not met again on the next turn.
            pending_.erase(0, head_end + 4 + *length);
            boost::system::error_code parse_ec;
            json::value v = json::parse(body, parse_ec);
            // seq comes back as request_seq: a whole number, or none at all.
            const json::value* seq = v.is_object() ? v.as_object().if_contains("seq") : nullptr;
            // From here on request.at("command") is known to be a text, which respond(), refuse()
            // and the handler of exceptions below depend on. The parse error is tested first; a
            // message that fails is skipped without an answer, and the framing is still intact for
            // the next one.
            if (parse_ec || !v.is_object() || !v.as_object().contains("command") ||
                !v.as_object().at("command").is_string() || (seq && !seq->is_int64()) || !wire::all_finite(v)) {
                say("dap: ignored a message that is not a request");
                continue;
            }
            try {
                // An exception must not leave this handler, or it would go up through the event
                // loop and end the adapter. This covers only what runs directly in on_message();
                // answers from the agent arrive later, in callbacks of their own.
                on_message(v.as_object());
            } catch (const std::exception& e) {
                refuse(v.as_object(), std::string("internal error: ") + e.what());
            }
            // After disconnect the messages still waiting in pending_ are left alone and no new
            // read is started.
            if (quitting_) return;
        }
        read_more();
    });
}

// The message is taken by value so that it can be stamped with its number here. Numbers therefore
// follow the order in which messages are written.
void Adapter::send(json::object message) {
    message["seq"] = seq_++;
    // The header counts bytes, not characters, so the length is taken from the serialized text.
    const std::string body = json::serialize(message);
    const std::string head = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    write_all(1, head.data(), head.size());
    write_all(1, body.data(), body.size());
}

void Adapter::respond(const json::object& request, json::object body) {
    // The editor matches answers to requests by request_seq, so answers that come late from the
    // agent may be sent out of order. A request without a seq is answered with 0.
    send({{"type", "response"}, {"request_seq", request.contains("seq") ? request.at("seq") : json::value(0)},
          {"success", true}, {"command", request.at("command")}, {"body", std::move(body)}});
}

void Adapter::refuse(const json::object& request, std::string_view message) {
    // The text is sent twice: message is the short form, and body.error is the structured one that
    // the protocol defines for showing to the user.
    send({{"type", "response"}, {"request_seq", request.contains("seq") ? request.at("seq") : json::value(0)},
          {"success", false}, {"command", request.at("command")}, {"message", message},
          {"body", {{"error", {{"id", 1}, {"format", message}}}}}});
}

void Adapter::event(std::string_view name, json::object body) {
    send({{"type", "event"}, {"event", name}, {"body", std::move(body)}});
}

void Adapter::output(std::string_view category, std::string_view text) {
    event("output", {{"category", category}, {"output", json::string(text)}});
}

void Adapter::on_message(const json::object& request) {
    const std::string command(request.at("command").as_string());
    static const json::object none;
    // Arguments are optional in the protocol. A missing value, or one that is not an object,
    // becomes an empty object, and each handler then checks for the fields it needs.
    const auto* a = request.if_contains("arguments");
    const json::object& args = a && a->is_object() ? a->as_object() : none;

    if (command == "initialize") {
        json::array filters;
        filters.push_back(json::object{{"filter", "unhandled"},
                           {"label", "Unhandled errors"},
                           {"description", "Stop when no handler takes an error, and choose a restart"},
                           {"default", true}});
        respond(request, {{"supportsConfigurationDoneRequest", true},
                          {"supportsExceptionInfoRequest", true},
                          {"supportsTerminateRequest", true},
                          {"exceptionBreakpointFilters", std::move(filters)}});
        // Sent after the response, since the editor must know the capabilities first. It invites
        // the editor to send its filters and then configurationDone, which may thus arrive before
        // launch.
        event("initialized");
    } else if (command == "launch") {
        launch(request, args);
    } else if (command == "setExceptionBreakpoints") {
        // Each request carries the full set of filters, not a change to it, so the choice starts
        // from off. An empty or missing list turns stopping on errors off.
        break_unhandled_ = false;
        json::array verified;
        if (const auto* f = args.if_contains("filters"); f && f->is_array())
            for (const auto& name : f->as_array()) {
                // Each filter gets its own entry in the answer, in the order asked. An unknown
                // name is reported as not verified and does not undo an "unhandled" elsewhere in
                // the list.
                const bool ours = name.is_string() && name.as_string() == "unhandled";
                break_unhandled_ = break_unhandled_ || ours;
                verified.push_back(json::object{{"verified", ours}});
            }
        apply_wants();
        respond(request, {{"breakpoints", std::move(verified)}});
    } else if (command == "setBreakpoints") {
        // The protocol expects one entry per breakpoint asked for, so each is answered as not
        // verified with the reason, instead of the whole request being refused.
        json::array list;
        if (const auto* b = args.if_contains("breakpoints"); b && b->is_array())
            for (size_t k = 0; k < b->as_array().size(); ++k)
                list.push_back(json::object{{"verified", false},
                                            {"message", "this debugger stops on unhandled errors and on pause, not at lines"}});
        respond(request, {{"breakpoints", std::move(list)}});
    } else if (command == "configurationDone") {
        configured_ = true;
        respond(request);
        if (launch_given_) start_program();
    } else if (command == "threads") {
        respond(request, {{"threads", json::array{json::object{{"id", thread_id}, {"name", "main"}}}}});
    } else if (command == "stackTrace") {
        stack_trace(request, args);
    } else if (command == "scopes") {
        scopes(request, args);
    } else if (command == "variables") {
        variables(request, args);
    } else if (command == "exceptionInfo") {
        exception_info(request);
    } else if (command == "continue") {
        to_agent(request, "continue", {}, [](const json::object&) { return json::object{{"allThreadsContinued", true}}; });
    } else if (command == "pause") {
        to_agent(request, "pause", {}, [this](const json::object& result) {
            // to_agent() works out the body before it responds, so this notice reaches the editor
            // ahead of the answer to pause. The stopped event follows separately when the program
            // does stop.
            if (result.contains("state") && result.at("state") == "pausing")
                output("console", "the program stops at its next poll point (compiled code polls at loop heads)\n");
            return json::object{};
        });
    } else if (command == "evaluate") {
        evaluate(request, args);
    } else if (command == "reload") {
        reload(request, args);
    } else if (command == "disconnect" || command == "terminate") {
        // Both commands end the program, but only disconnect ends the adapter. After terminate the
        // loop goes on, so that the finish callback can still report the leaks and the exit code.
        end_program();
        respond(request);
        if (command == "disconnect") {
            // Set together with stop(), because stopping the loop does not interrupt the handler
            // that is running now; read_more() tests the flag to leave its own loop.
            quitting_ = true;
            run_.io().stop();
        }
    } else {
        refuse(request, "not supported: " + command);
    }
}

void Adapter::launch(const json::object& request, const json::object& args) {
    if (launch_given_) return refuse(request, "the program was launched already");
    const auto* program = args.if_contains("program");
    if (program == nullptr || !program->is_string() || program->as_string().empty())
        return refuse(request, "launch needs \"program\": the path of a development build");
    Options& o = run_.options();
    // Assigning replaces the whole list, so arguments left by an earlier launch that was refused
    // halfway do not leak into this one.
    o.program = {std::string(program->as_string())};
    if (const auto* list = args.if_contains("args")) {
        if (!list->is_array()) return refuse(request, "\"args\" must be an array of texts");
        for (const auto& item : list->as_array()) {
            if (!item.is_string()) return refuse(request, "\"args\" must be an array of texts");
            o.program.emplace_back(item.as_string());
        }
    }
    // Set only after every argument has passed, so the editor can correct a refused launch and
    // send it again.
    launch_given_ = true;
    // The answer goes out before the program starts, so the process event, or the events for a
    // failed start, come after it.
    respond(request);
    if (configured_) start_program();
}

void Adapter::start_program() {
    // configurationDone can come more than once; a second one must not start a second program.
    if (started_) return;
    started_ = true;
    // Installed before run_.launch(), so that a program which finishes at once is still reported.
    run_.on_finished = [this] {
        ended_ = true;
        const int code = run_.core().exit_code();
        if (!exited_sent_) {
            exited_sent_ = true;
            // The report goes out before the two closing events, since terminated tells the editor
            // that the debug session is over.
            print_leaks(run_.core().leaks());
            event("exited", {{"exitCode", code}});
            event("terminated");
        }
    };
    if (!run_.launch()) {
        output("stderr", "dorv-host: the program could not be started\n");
        ended_ = true;
        // 127 is the code a shell gives for a command it cannot run. No process was started, so
        // there is no exit status to pass on.
        event("exited", {{"exitCode", 127}});
        event("terminated");
        exited_sent_ = true;
        return;
    }
    event("process", {{"name", run_.options().program.front()},
                      {"systemProcessId", static_cast<int64_t>(run_.core().pid)},
                      {"isLocalProcess", true},
                      {"startMethod", "launch"}});
}

void Adapter::end_program() {
    // The test for a positive pid matters: kill() with 0 signals the adapter's own process group,
    // and with -1 every process it is allowed to signal. SIGTERM is only a request, and nothing
    // here waits for the program to go.
    if (started_ && !ended_ && run_.core().pid > 0) kill(run_.core().pid, SIGTERM);
}

// The leak report, in the runtime's words, as one console output.
void Adapter::print_leaks(const json::object& leaks) {
    const auto* groups = leaks.if_contains("groups");
    // Nothing is printed when there is nothing to report, so a program that freed everything ends
    // without a message.
    if (groups == nullptr || !groups->is_array() || groups->as_array().empty()) return;
    const long long blocks = leaks.at("blocks").to_number<long long>();
    // Three blocks of 32 bytes give "3 blocks still held at exit, 96 bytes", followed by one line
    // per group with count, bytes and type in columns.
    std::string text = std::to_string(blocks) + " block" + (blocks == 1 ? "" : "s") + " still held at exit, " +
                       std::to_string(leaks.at("bytes").to_number<long long>()) + " bytes\n";
    for (const auto& g : groups->as_array()) {
        const auto& group = g.as_object();
        char line[512];
        snprintf(line, sizeof line, "  %6lld  %10lld  %s\n", group.at("count").to_number<long long>(),
                 group.at("bytes").to_number<long long>(), str(group, "type").c_str());
        text += line;
    }
    output("important", text);
}

void Adapter::on_view(const json::object& n) {
    const std::string_view method = n.at("method").as_string();
    const json::object& params = n.at("params").as_object();
    if (method == "output") {
        // Every stream other than stdout is shown as stderr, so no output is lost for having
        // another name.
        output(params.at("stream") == "stdout" ? "stdout" : "stderr", str(params, "text"));
    } else if (method == "result/new") {
        output("console", "result " + std::to_string(params.at("number").to_number<long long>()) + ": " +
                              str(params, "text") + "\n");
    } else if (method == "stopped") {
        // Only a stop on an error carries a condition, and its presence is what tells the two
        // kinds of stop apart. The editor asks for exceptionInfo only after the reason
        // "exception".
        const bool on_error = params.contains("condition");
        json::object body{{"reason", on_error ? "exception" : "pause"}, {"threadId", thread_id},
                          {"allThreadsStopped", true}, {"description", stop_title(params)}};
        if (on_error) body["text"] = str(params.at("condition").as_object(), "name");
        event("stopped", std::move(body));
    } else if (method == "resumed") {
        event("continued", {{"threadId", thread_id}, {"allThreadsContinued", true}});
    } else if (method == "trap") {
        output("important", "the program trapped: " + str(params, "name") + "\n");
    } else if (method == "code/switched") {
        const std::string path = str(params, "path");
        // Shows just the file name: "/srv/app.v2.so" becomes "app.v2.so". Without a slash, npos +
        // 1 is 0 and the whole path is kept.
        output("console", "switched to " + path.substr(path.rfind('/') + 1) + "\n");
    }
}

void Adapter::stack_trace(const json::object& request, const json::object& args) {
    // Empty while the program runs. It belongs to the core and holds good only for the current
    // stop, so what a later callback needs, such as the total, is copied out of it.
    const json::object& stop = run_.core().stopped();
    if (stop.empty()) return refuse(request, "the program is running (pause to see the stack)");
    int64_t from = 0, levels = 0;
    // Missing or negative numbers count as 0. For levels, 0 means no limit.
    if (const auto* v = args.if_contains("startFrame"); v && v->is_int64()) from = std::max<int64_t>(0, v->as_int64());
    if (const auto* v = args.if_contains("levels"); v && v->is_int64()) levels = std::max<int64_t>(0, v->as_int64());
    const int64_t total = stop.at("frame_count").to_number<int64_t>();
    // Used for both sources of frames. It captures copies, because when the agent answers, the
    // request being handled now no longer exists.
    auto answer = [this, request, total](const json::array& frames, int64_t from_index, int64_t levels_asked) {
        json::array list;
        for (const auto& item : frames) {
            const auto& f = item.as_object();
            const int64_t index = f.at("index").to_number<int64_t>();
            // The frames that came with the stop may be more than the editor asked for, so they
            // are cut to the window here, by index and not by position.
            if (index < from_index || (levels_asked > 0 && index >= from_index + levels_asked)) continue;
            const auto [path, line] = split_loc(str(f, "loc"));
            // Ids start at 1, and scopes() takes the 1 off again. Lines and columns count from 1,
            // so 0 in both stands for a place that is not known.
            json::object frame{{"id", index + 1}, {"name", str(f, "name")}, {"line", line}, {"column", line > 0 ? 1 : 0}};
            // A frame without a path gets no source at all, so the editor does not try to open a
            // file with an empty name.
            if (!path.empty()) {
                const size_t slash = path.rfind('/');
                frame["source"] = {{"name", slash == std::string::npos ? path : path.substr(slash + 1)}, {"path", path}};
            }
            list.push_back(std::move(frame));
        }
        respond(request, {{"stackFrames", std::move(list)}, {"totalFrames", total}});
    };
    const json::array& first = stop.at("frames").as_array();
    const int64_t have = static_cast<int64_t>(first.size());
    // With 20 frames carried out of 50, a request for 0 to 19 is answered at once, since 0 + 20 <=
    // 20; one starting at 20 gives 40 and goes to the agent. A start at or past the total is
    // answered with an empty list.
    if (from + (levels > 0 ? levels : total) <= have || from >= total) return answer(first, from, levels);
    // Beyond what the stop carried: ask the agent for that stretch.
    run_.core().call_agent("frames/get", {{"from", from}, {"count", levels > 0 ? std::min<int64_t>(levels, 64) : 64}},
                           [this, request, answer, from, levels](const json::object& response) {
                               const auto* r = response.if_contains("result");
                               // No frames in the answer is taken to mean that the program went on
                               // between the request and the reply.
                               if (r == nullptr || !r->as_object().contains("frames"))
                                   return refuse(request, "the program is running (pause to see the stack)");
                               answer(r->as_object().at("frames").as_array(), from, levels);
                           });
}

void Adapter::scopes(const json::object& request, const json::object& args) {
    const auto* id = args.if_contains("frameId");
    // Only the form of the id is checked here. Whether the frame exists comes out when its
    // variables are asked for.
    if (id == nullptr || !id->is_int64() || id->as_int64() < 1) return refuse(request, "\"frameId\" is a frame's id");
    const int64_t frame = id->as_int64() - 1;
    // Only Slots depends on the frame; the other three scopes carry the same reference in every
    // frame. Nothing is fetched yet: the contents are looked up when the editor opens a scope.
    respond(request, {{"scopes", json::array{
                          json::object{{"name", "Slots"}, {"presentationHint", "locals"},
                                       {"variablesReference", ref_slots_base + frame}, {"expensive", false}},
                          json::object{{"name", "Watches"}, {"variablesReference", ref_watches}, {"expensive", false}},
                          json::object{{"name", "Heap"}, {"variablesReference", ref_heap}, {"expensive", false}},
                          json::object{{"name", "Restarts"}, {"variablesReference", ref_restarts}, {"expensive", false}}}}});
}

json::object slot_variable(const json::object& slot, int64_t frame) {
    const std::string kind(slot.at("kind").as_string());
    const int64_t index = slot.at("index").to_number<int64_t>();
    // A variablesReference of 0 tells the editor that there is nothing to unfold. It is replaced
    // below for references that have details.
    json::object v{{"name", "slot " + std::to_string(index)}, {"value", str(slot, "text")}, {"variablesReference", 0}};
    const auto* ref_value = slot.if_contains("ref");
    if (kind == "ref" && ref_value && ref_value->is_object()) {
        const auto& ref = ref_value->as_object();
        const std::string state(ref.at("state").as_string());
        // The type is shown only for live and dead references. In another state the slot stays a
        // plain "ref" and cannot be unfolded.
        v["type"] = state == "live" || state == "dead" ? "ref " + str(ref, "type") : std::string("ref");
        if (state == "live" || state == "dead")
            v["variablesReference"] = ref_slot_detail_base + frame * 1000 + index;
    } else {
        v["type"] = kind;
    }
    return v;
}

json::array ref_details(const json::object& ref) {
    json::array out;
    auto add = [&](std::string name, std::string value) {
        out.push_back(json::object{{"name", std::move(name)}, {"value", std::move(value)}, {"variablesReference", 0}});
    };
    add("address", std::string(ref.at("address").as_string()));
    add("state", std::string(ref.at("state").as_string()));
    add("type", str(ref, "type"));
    if (const auto* i = ref.if_contains("index")) add("index", std::to_string(i->to_number<long long>()));
    // These fields are optional, and each is left out when it is absent or not a whole number.
    for (const char* key : {"offset", "size", "noted_at", "freed_at"})
        if (const auto* v = ref.if_contains(key); v && v->is_int64()) add(key, std::to_string(v->as_int64()));
    return out;
}

void Adapter::variables(const json::object& request, const json::object& args) {
    const auto* r = args.if_contains("variablesReference");
    if (r == nullptr || !r->is_int64()) return refuse(request, "\"variablesReference\" is a number");
    const int64_t ref = r->as_int64();
    const json::object& stop = run_.core().stopped();
    // Watches and heap come from the agent and not from the stop, so they are handled before the
    // test for a running program.
    if (ref == ref_watches) {
        return to_agent(request, "watch/get", {}, [](const json::object& result) {
            json::array list;
            for (const auto& w : result.at("watches").as_array()) {
                const auto& entry = w.as_object();
                // An entry marked busy has no steady value to show at this moment, so a note
                // stands in its place.
                list.push_back(json::object{{"name", str(entry, "name")},
                                {"value", entry.at("kind") == "busy" ? std::string("(being written)") : str(entry, "text")},
                                {"variablesReference", 0}});
            }
            return json::object{{"variables", std::move(list)}};
        });
    }
    if (ref == ref_heap) {
        return to_agent(request, "heap/get", {{"live", true}}, [](const json::object& result) {
            json::array list;
            if (const auto* groups = result.if_contains("groups"))
                for (const auto& g : groups->as_array()) {
                    const auto& group = g.as_object();
                    list.push_back(json::object{{"name", str(group, "type")},
                                    {"value", std::to_string(group.at("count").to_number<long long>()) + " live, " +
                                                  std::to_string(group.at("bytes").to_number<long long>()) + " bytes"},
                                    {"variablesReference", 0}});
                }
            return json::object{{"variables", std::move(list)}};
        });
    }
    if (stop.empty()) return refuse(request, "the program is running (pause to see the stack)");
    if (ref == ref_restarts) {
        json::array list;
        for (const auto& item : stop.at("restarts").as_array()) {
            const auto& restart = item.as_object();
            list.push_back(json::object{{"name", "[" + std::to_string(restart.at("index").to_number<long long>()) + "]"},
                            {"value", "(restart " + str(restart, "name") + ")"},
                            {"variablesReference", 0}});
        }
        return respond(request, {{"variables", std::move(list)}});
    }
    // The reference itself says what is wanted: from the detail base up it names one slot, below
    // that a whole frame. Reference 1003005 gives frame 3 and slot 5, and 1003 gives frame 3 with
    // all its slots. No table of references is kept, so there is nothing to clear when the program
    // goes on.
    const bool detail = ref >= ref_slot_detail_base;
    const int64_t frame = detail ? (ref - ref_slot_detail_base) / 1000 : ref - ref_slots_base;
    const int64_t slot_index = detail ? (ref - ref_slot_detail_base) % 1000 : -1;
    if (frame < 0) return refuse(request, "no such variables");
    // Takes one frame, whether it came with the stop or from the agent. If the slot asked for is
    // not there or holds no reference, the answer is an empty list and not an error.
    auto answer = [this, request, frame, detail, slot_index](const json::object& f) {
        json::array list;
        for (const auto& s : f.at("slots").as_array()) {
            const auto& slot = s.as_object();
            if (!detail) {
                list.push_back(slot_variable(slot, frame));
            } else if (slot.at("index").to_number<int64_t>() == slot_index && slot.contains("ref")) {
                list = ref_details(slot.at("ref").as_object());
                break;
            }
        }
        respond(request, {{"variables", std::move(list)}});
    };
    // The frames carried by the stop are tried first, by their index. Only a deeper frame costs a
    // call to the agent, and then just that one is fetched.
    for (const auto& item : stop.at("frames").as_array())
        if (item.as_object().at("index").to_number<int64_t>() == frame) return answer(item.as_object());
    run_.core().call_agent("frames/get", {{"from", frame}, {"count", 1}}, [this, request, answer](const json::object& response) {
        const auto* result = response.if_contains("result");
        if (result == nullptr || !result->as_object().contains("frames") || result->as_object().at("frames").as_array().empty())
            return refuse(request, "no such frame, or the program is running");
        answer(result->as_object().at("frames").as_array().front().as_object());
    });
}

void Adapter::exception_info(const json::object& request) {
    const json::object& stop = run_.core().stopped();
    const auto* c = stop.if_contains("condition");
    // A pause has no condition, so this also refuses when the program is stopped but not on an
    // error.
    if (c == nullptr) return refuse(request, "the program is not stopped on an error");
    const auto& condition = c->as_object();
    std::string fields;
    // Different errors carry different fields, and only those present are listed. A condition with
    // start 4, end 9 and length 8 adds " (start 4, end 9, length 8)" to the description.
    for (const char* key : {"start", "end", "length", "arith_kind", "a", "b"})
        if (const auto* v = condition.if_contains(key))
            fields += std::string(fields.empty() ? "" : ", ") + key + " " + std::to_string(v->to_number<long long>());
    std::string restarts;
    for (const auto& r : stop.at("restarts").as_array()) restarts += (restarts.empty() ? "" : ", ") + str(r.as_object(), "name");
    std::string description = stop_title(stop);
    if (!fields.empty()) description += " (" + fields + ")";
    description += restarts.empty() ? ". No restart is active."
                                    : ". Restarts: " + restarts + "; choose one with (restart NAME) in the debug console.";
    respond(request, {{"exceptionId", str(condition, "name")},
                      {"description", description},
                      {"breakMode", "unhandled"},
                      {"details", {{"message", condition.contains("text") ? str(condition, "text") : str(condition, "name")},
                                   {"typeName", str(condition, "name")},
                                   {"condition", condition},
                                   {"restarts", stop.at("restarts")}}}});
}

// (restart NAME), (restart N) and (restarts) are what can be evaluated.
void Adapter::evaluate(const json::object& request, const json::object& args) {
    const auto* e = args.if_contains("expression");
    if (e == nullptr || !e->is_string()) return refuse(request, "\"expression\" is a text");
    std::string text(e->as_string());
    auto trim = [](std::string s) {
        const size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    text = trim(text);
    // The length test keeps a lone "(" from counting as both the opening and the closing bracket.
    if (text.size() < 2 || text.front() != '(' || text.back() != ')')
        return refuse(request, "evaluate takes (restart NAME), (restart N) or (restarts)");
    // Blanks inside the brackets are allowed: "( restart  2 )" becomes "restart  2" here, and the
    // text after the word is trimmed once more below.
    const std::string inner = trim(text.substr(1, text.size() - 2));
    if (inner == "restarts") {
        const json::object& stop = run_.core().stopped();
        if (stop.empty()) return refuse(request, "the program is running: no restarts to list");
        std::string list;
        for (const auto& line : restart_lines(stop.at("restarts").as_array())) list += (list.empty() ? "" : "\n") + line;
        return respond(request, {{"result", list.empty() ? "no restart is active" : list}, {"variablesReference", 0}});
    }
    // The character after "restart" must be a blank, so "restarting x" and "restarts x" are
    // refused. The size is tested before inner[7] is read.
    if (inner.rfind("restart", 0) != 0 || inner.size() < 8 || (inner[7] != ' ' && inner[7] != '\t'))
        return refuse(request, "evaluate takes (restart NAME), (restart N) or (restarts)");
    const std::string name = trim(inner.substr(8));
    if (name.empty()) return refuse(request, "(restart NAME): which restart?");
    json::object params;
    // Digits alone choose by index, so "(restart 2)" sends index 2. The limit of eight digits
    // keeps std::stoll in range; a longer run of digits is sent as a name.
    if (name.find_first_not_of("0123456789") == std::string::npos && name.size() < 9)
        params["index"] = std::stoll(name);
    else
        params["name"] = name;
    // The answer says that the restart was accepted. That the program is running again is told by
    // the resumed notification, which on_view() turns into a continued event.
    to_agent(request, "restart/choose", std::move(params), [](const json::object& result) {
        return json::object{{"result", "restarting with " + str(result, "restart")}, {"variablesReference", 0}};
    });
}

// The custom request reload: the version is checked by the host and loaded
// by the agent; the program switches to it at its next poll point (while it
// is stopped: at the loop head the chosen restart returns to).
void Adapter::reload(const json::object& request, const json::object& args) {
    const auto* path = args.if_contains("path");
    if (path == nullptr || !path->is_string() || path->as_string().empty())
        return refuse(request, "reload needs \"path\": a module version NAME.vN.so");
    const std::string asked(path->as_string());
    char resolved[PATH_MAX];
    // Gives a full path with links resolved, and fails at once if the file does not exist. A
    // relative path counts from the adapter's working directory, which need not be the program's.
    if (realpath(asked.c_str(), resolved) == nullptr)
        return refuse(request, "cannot read " + asked + ": " + strerror(errno));
    run_.core().load_code(resolved, [this, request](const json::object& response) {
        // The error is looked at before the result, and its message goes to the editor when it is
        // a text; otherwise a plain "refused" stands in.
        if (const auto* err = response.if_contains("error")) {
            const auto* message = err->is_object() ? err->as_object().if_contains("message") : nullptr;
            return refuse(request, message && message->is_string() ? std::string(message->as_string()) : "refused");
        }
        const auto* result = response.if_contains("result");
        if (result == nullptr || !result->is_object()) return refuse(request, "the agent gave no answer");
        // Warnings do not stop the load. They are sent as output events ahead of the response,
        // which also still contains them.
        if (const auto* w = result->as_object().if_contains("warnings"); w && w->is_array())
            for (const auto& text : w->as_array())
                if (text.is_string()) output("important", "warning: " + std::string(text.as_string()) + "\n");
        respond(request, result->as_object());
    });
}

// Calls the agent; the response carries body(result), or the agent's error.
void Adapter::to_agent(const json::object& request, std::string_view method, json::object params,
                       std::function<json::object(const json::object&)> body) {
    // The request is copied into the callback, because the answer may come after on_message() has
    // returned and the parsed message is gone. The same callback sends the one response, either
    // the refusal or the result.
    run_.core().call_agent(method, std::move(params), [this, request, body = std::move(body)](const json::object& response) {
        if (const auto* err = response.if_contains("error")) {
            const auto* message = err->is_object() ? err->as_object().if_contains("message") : nullptr;
            return refuse(request, message && message->is_string() ? std::string(message->as_string()) : "failed");
        }
        const auto* result = response.if_contains("result");
        static const json::object none;
        // An answer without a result object is passed to body as an empty object, so a body that
        // reads a field should allow for it being absent.
        respond(request, body(result && result->is_object() ? result->as_object() : none));
    });
}

}  // namespace

int dap_command() {
    // The adapter lives on this stack frame until go() returns, that is, until the event loop has
    // ended. The callbacks that captured it rely on that.
    Adapter adapter;
    return adapter.go();
}

}  // namespace dorv::host
