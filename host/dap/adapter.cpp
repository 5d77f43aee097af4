// dorv-host dap: a Debug Adapter Protocol adapter on standard input and
// output, so that an editor can run a program under the host (launch) or
// join one already running under `dorv-host run` (attach), stop on its
// unhandled errors, look at the stack with its values, read and change the
// globals that reloads keep, and choose a restart from the debug console.
//
// The adapter is a view of a host: at launch, of a host of its own (a Run,
// whose program reads /dev/null since standard input and output are the
// editor's channel); at attach, of the host it joins (link.h). Everything
// the editor asks goes through the views' methods, so each request has one
// handler for both. A launched program starts at configurationDone (or at
// launch, when that comes later), so that the exception filter is set
// before it runs. Frames are numbered from 1 by their index in the chain,
// valid until the program goes on.
//
//   filter "unhandled"   break/set: stop on an unhandled error
//   scopes               Slots (the frame's), Globals, Watches, Heap, Restarts
//   evaluate             (restart NAME), (restart N), (restarts), a global's,
//                        a cell's or a watch's name
//   setVariable          a global or cell in Globals, while stopped
//   reload {"path"}      custom: a new version of a dorv-resident program's
//                        code, checked and loaded as `dorv-host reload` does
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "cli/client.h"
#include "cli/stop_text.h"
#include "commands.h"
#include "common/rundir.h"
#include "common/say.h"
#include "dap/link.h"
#include "dap/transport.h"
#include "server/run.h"

namespace dorv::host {

namespace {

// The program is shown to the editor as one thread; threads() lists this id and the stop and
// continue events repeat it.
constexpr int64_t thread_id = 1;

// Variable references: the global scopes, then slots by frame, then the
// details of one reference slot.
constexpr int64_t ref_watches = 1, ref_heap = 2, ref_restarts = 3, ref_globals = 4;
// Frame 2 has its slots under 1002. References 5 to 999 belong to nothing, and variables() refuses
// them.
constexpr int64_t ref_slots_base = 1000;           // + frame index
// Slot 5 of frame 2 has its details under 1002005. The slot index takes the last three digits, so
// it must stay below 1000 for variables() to split the number again.
constexpr int64_t ref_slot_detail_base = 1000000;  // + frame index * 1000 + slot index

std::string str(const json::object& obj, std::string_view key) { return wire::get_text(obj, key); }

// A missing key and a value that is not a number both give otherwise, so callers need no check of
// their own.
int64_t number(const json::object& obj, std::string_view key, int64_t otherwise = 0) {
    const auto* v = obj.if_contains(key);
    return v && v->is_number() ? v->to_number<int64_t>() : otherwise;
}

// Both searches fail together, on an empty or all-blank text, so testing a is enough before b is
// used.
std::string trim(std::string_view s) {
    const size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string_view::npos ? std::string() : std::string(s.substr(a, b - a + 1));
}

// "path/file.c:48" or "path/file.c:48:7": the path, the line and the column
// (0 when the location has none).
struct Loc {
    std::string path;
    int64_t line = 0, column = 0;
};
Loc split_loc(const std::string& loc) {
    auto number_after = [](std::string& text) -> int64_t {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) return 0;
        const std::string_view digits = std::string_view(text).substr(colon + 1);
        // At most nine digits are taken, so stoll cannot run out of range and throw. A tail that
        // is not a number stays part of the path.
        if (digits.empty() || digits.size() >= 10 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos)
            return 0;
        const int64_t n = std::stoll(std::string(digits));
        text.erase(colon);
        return n;
    };
    Loc out{loc};
    const int64_t last = number_after(out.path);
    if (last == 0) return out;
    const int64_t before = number_after(out.path);
    if (before == 0) {
        out.line = last;
    } else {
        out.line = before;
        out.column = last;
    }
    return out;
}

// A loaded version as the editor's module list shows it: NAME.vN.so, by
// its path (what code/load answers and code/switched tells).
json::object module_of(const json::object& version) {
    // The id is the path, or the name when no path is known. When the path has no slash, rfind
    // gives npos, and npos + 1 wraps to 0, so the whole path serves as the name.
    const std::string path = str(version, "path");
    const std::string name =
        version.contains("module") && version.contains("version")
            ? str(version, "module") + ".v" + std::to_string(number(version, "version")) + ".so"
            : path.substr(path.rfind('/') + 1);
    return {{"id", path.empty() ? name : path}, {"name", name}, {"path", path}};
}

// A global's or cell's value as names/get gives it, in one line.
std::string name_value(const json::object& n) {
    // The presence of "i64" decides the form: such a value is shown as integer, float and hex at
    // once, anything else as hex with "..." when it was clipped. The float may come as "f64_text"
    // instead, because JSON has no number for NaN or infinity. %.17g has enough digits to give the
    // same double back.
    if (const auto* i = n.if_contains("i64")) {
        std::string text = std::to_string(i->to_number<int64_t>());
        char real[64];
        if (const auto* f = n.if_contains("f64"); f && f->is_number())
            snprintf(real, sizeof real, "%.17g", f->to_number<double>());
        else snprintf(real, sizeof real, "%s", str(n, "f64_text").c_str());
        return text + " (f64 " + real + ", " + str(n, "hex") + ")";
    }
    return str(n, "hex") + (n.contains("clipped") && n.at("clipped") == true ? "..." : "");
}

std::string name_type(const json::object& n) {
    return str(n, "kind") + ", " + std::to_string(number(n, "size")) + " bytes";
}

json::object slot_variable(const json::object& slot, int64_t frame) {
    const std::string kind(slot.at("kind").as_string());
    const int64_t index = slot.at("index").to_number<int64_t>();
    json::object v{{"name", "slot " + std::to_string(index)},
                   {"value", str(slot, "text")},
                   {"variablesReference", 0}};
    // A nonzero variablesReference makes the editor offer the slot for unfolding, and 0 says it
    // has no children. Live and dead references get one, so that their details can be asked for;
    // for frame 2, slot 5 it is 1000000 + 2000 + 5 = 1002005.
    const auto* ref_value = slot.if_contains("ref");
    if (kind == "ref" && ref_value && ref_value->is_object()) {
        const auto& ref = ref_value->as_object();
        const std::string state(ref.at("state").as_string());
        v["type"] =
            state == "live" || state == "dead" ? "ref " + str(ref, "type") : std::string("ref");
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
        out.push_back(json::object{
            {"name", std::move(name)}, {"value", std::move(value)}, {"variablesReference", 0}});
    };
    add("address", std::string(ref.at("address").as_string()));
    add("state", std::string(ref.at("state").as_string()));
    add("type", str(ref, "type"));
    if (const auto* i = ref.if_contains("index"))
        add("index", std::to_string(i->to_number<long long>()));
    // These keys are optional and shown when the host sent them as integers, so the list of
    // details differs from one reference to another.
    for (const char* key : {"offset", "size", "noted_at", "freed_at"})
        if (const auto* v = ref.if_contains(key); v && v->is_int64())
            add(key, std::to_string(v->as_int64()));
    return out;
}

// Where a program named by a launch would be found, or why it cannot run.
std::string program_fault(const std::string& program, std::string* resolved) {
    *resolved = program;
    // As in a shell, a name with a slash is taken as a path and the PATH search is skipped.
    if (program.find('/') == std::string::npos) {
        const char* path = getenv("PATH");
        std::string_view dirs = path ? path : "";
        while (!dirs.empty()) {
            const size_t colon = dirs.find(':');
            const std::string dir(dirs.substr(0, colon));
            // An empty element of PATH means the current directory: with "/a::/b" the candidates
            // are /a/NAME, ./NAME and /b/NAME, and the first executable one wins.
            const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
            if (access(candidate.c_str(), X_OK) == 0) {
                *resolved = candidate;
                return {};
            }
            dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        }
        return "cannot start " + program + ": not found on PATH";
    }
    // Checked ahead of the start so that the launch request itself can fail with a reason.
    // Directories need a test of their own, because their execute bit lets access() succeed.
    struct stat st;
    if (stat(program.c_str(), &st) != 0) return "cannot start " + program + ": " + strerror(errno);
    if (S_ISDIR(st.st_mode)) return "cannot start " + program + ": " + strerror(EISDIR);
    if (access(program.c_str(), X_OK) != 0)
        return "cannot start " + program + ": " + strerror(errno);
    return {};
}

// The host whose program has pid, among the running hosts of this user.
std::string host_of_program(int64_t pid, std::string* error) {
    const std::string dir = user_dir(error);
    if (dir.empty()) return {};
    // Asks the running hosts in turn for their status. One that cannot be reached or gives no
    // answer is passed over, so a single broken host does not end the search.
    for (const std::string& socket : running_hosts(dir)) {
        Client client;
        std::string why;
        json::object response;
        if (!client.connect(socket, &why) || !client.call("status", {}, &response, true)) continue;
        const auto* result = response.if_contains("result");
        const auto* program =
            result && result->is_object() ? result->as_object().if_contains("program") : nullptr;
        // The default of -1 stands for a missing pid and cannot equal the positive pid that
        // attach() passes.
        if (program && program->is_object() && number(program->as_object(), "pid", -1) == pid)
            return socket;
    }
    *error = "no dorv-host run of this user has a program with pid " + std::to_string(pid);
    return {};
}

class Adapter;

// One request of the editor, answered once: by ok with a body, or by fail
// with a message (which also fills in the protocol's error body).
struct Request {
    Adapter* adapter;
    // The message and its arguments are held by value: handlers copy the Request into host
    // callbacks, which may run after on_message() has returned and its message is gone.
    json::object message;
    json::object args;
    void ok(json::object body = {}) const;
    void fail(std::string_view why) const;
    // The argument key as a whole number, or as a text; empty when it is
    // missing or of another type, which the handler answers in its words.
    std::optional<int64_t> integer(std::string_view key) const {
        // Strictly an integer: a float such as 3.0 counts as missing here, unlike in number()
        // above.
        const auto* v = args.if_contains(key);
        return v && v->is_int64() ? std::optional<int64_t>(v->as_int64()) : std::nullopt;
    }
    std::optional<std::string> text(std::string_view key) const {
        const auto* v = args.if_contains(key);
        return v && v->is_string() ? std::optional<std::string>(std::string(v->as_string()))
                                   : std::nullopt;
    }
};

// Stands between two message streams. Editor requests enter at on_message(), go through the
// handler table and mostly on to the host by ask(), whose callback answers the editor. Host
// notifications enter at on_host(), which updates stop_ and turns them into events. launch() and
// attach() differ in the HostLink they give to join(); after that the handlers work alike. The
// flags below keep the start and the end from happening twice.
class Adapter {
  public:
    // run_ must be declared before dap_, since members are built in that order and dap_ takes
    // run_'s io here. The 0 and 1 are standard input and output.
    Adapter() : run_(Options{}), dap_(run_.io(), 0, 1) {}
    int go();
    void send(json::object message) { dap_.send(std::move(message)); }

  private:
    using Handler = void (Adapter::*)(const Request&);
    static const std::pair<std::string_view, Handler> handlers[];

    void on_message(const json::object& message);
    void event(std::string_view name, json::object body = {});
    void output(std::string_view category, std::string_view text);
    void on_host(const json::object& notification);
    void join(std::unique_ptr<HostLink> link);
    void apply_break();
    void start_program();
    void end_program();
    void quit();
    void finish(int64_t code, const json::value* leaks);
    void print_leaks(const json::object& leaks);
    // Calls the host; body turns its result into the response's body.
    void ask(const Request& r, std::string_view method, json::object params,
             std::function<json::object(const json::object& result)> body);
    std::string source_path(const std::string& path) const;
    json::object stack_frame(const json::object& frame) const;

    void initialize(const Request& r);
    void launch(const Request& r);
    void attach(const Request& r);
    void set_exception_breakpoints(const Request& r);
    void set_breakpoints(const Request& r);
    void configuration_done(const Request& r);
    void threads(const Request& r);
    void stack_trace(const Request& r);
    void scopes(const Request& r);
    void variables(const Request& r);
    void set_variable(const Request& r);
    void exception_info(const Request& r);
    void resume(const Request& r);
    void pause(const Request& r);
    void evaluate(const Request& r);
    void reload(const Request& r);
    void terminate(const Request& r);
    void disconnect(const Request& r);

    Run run_;
    DapTransport dap_;
    // Null until join(). Handlers that can run earlier go through ask() or test it themselves.
    std::unique_ptr<HostLink> host_;
    // Set just before join(); from then on a further launch or attach is refused.
    enum class Mode { none, launch, attach } mode_ = Mode::none;
    json::object stop_;  // the stop the host last told of; empty while the program runs
    // What the program ended in when nothing stopped it (an unhandled error,
    // a trap): its stack is shown as a stop's until the adapter ends.
    json::object postmortem_;
    // A current stop wins over the postmortem. When both are empty the program is running or has
    // not begun, and the stack requests fail.
    const json::object& shown() const { return stop_.empty() ? postmortem_ : stop_; }
    void show_postmortem(const json::object& params);
    std::string source_root_;
    // configured_ records configurationDone, started_ that a start was tried, ended_ that the end
    // was told to the editor, and detached_ that the editor left while the launched program goes
    // on.
    bool configured_ = false, started_ = false, ended_ = false, detached_ = false;
    // break_unhandled_ is kept here because the filter may arrive before there is a host to send
    // it to.
    bool break_unhandled_ = false, stop_on_entry_ = false;
};

// request_seq is how the editor matches this response to its request, so answers may go out in
// another order than the requests came. A request without "seq" is answered with 0.
void Request::ok(json::object body) const {
    adapter->send({{"type", "response"},
                   {"request_seq", message.contains("seq") ? message.at("seq") : json::value(0)},
                   {"success", true},
                   {"command", message.at("command")},
                   {"body", std::move(body)}});
}

void Request::fail(std::string_view why) const {
    adapter->send({{"type", "response"},
                   {"request_seq", message.contains("seq") ? message.at("seq") : json::value(0)},
                   {"success", false},
                   {"command", message.at("command")},
                   {"message", why},
                   {"body", {{"error", {{"id", 1}, {"format", why}}}}}});
}

// A request reaches its handler only through this table, so a new one needs a row here. The order
// of rows does not matter. "continue" goes to resume() because continue is a C++ keyword.
const std::pair<std::string_view, Adapter::Handler> Adapter::handlers[] = {
    {"initialize", &Adapter::initialize},
    {"launch", &Adapter::launch},
    {"attach", &Adapter::attach},
    {"setExceptionBreakpoints", &Adapter::set_exception_breakpoints},
    {"setBreakpoints", &Adapter::set_breakpoints},
    {"configurationDone", &Adapter::configuration_done},
    {"threads", &Adapter::threads},
    {"stackTrace", &Adapter::stack_trace},
    {"scopes", &Adapter::scopes},
    {"variables", &Adapter::variables},
    {"setVariable", &Adapter::set_variable},
    {"exceptionInfo", &Adapter::exception_info},
    {"continue", &Adapter::resume},
    {"pause", &Adapter::pause},
    {"evaluate", &Adapter::evaluate},
    {"reload", &Adapter::reload},
    {"terminate", &Adapter::terminate},
    {"disconnect", &Adapter::disconnect},
};

int Adapter::go() {
    // With the signal ignored, writing to a pipe whose reader is gone fails with an error instead
    // of killing the adapter.
    signal(SIGPIPE, SIG_IGN);
    run_.options().keep = true;  // the adapter ends at disconnect, not with the program
    // Standard output carries the protocol, so the program's text must not be passed through to
    // it. It reaches the editor as output events instead, through the "output" topic that join()
    // subscribes to.
    run_.options().pass_output = false;
    run_.options().null_stdin = true;
    dap_.on_message = [this](const json::object& m) { on_message(m); };
    dap_.on_close = [this](std::string_view why) {
        // The compared text has to match the transport's wording exactly. An ordinary close is
        // then passed over quietly, and any other reason is logged to standard error.
        if (why != "the editor closed the connection")
            say("dap: %.*s; closing", static_cast<int>(why.size()), why.data());
        // The editor went away: so does a program it launched.
        if (mode_ == Mode::launch) end_program();
        quit();
    };
    // The options and both callbacks are in place before the transport starts, so the first
    // message already finds its handler.
    dap_.start();
    run_.serve();
    return 0;
}

void Adapter::on_message(const json::object& message) {
    static const json::object none;
    const auto* a = message.if_contains("arguments");
    // Missing arguments, or ones that are not an object, become an empty object, so handlers can
    // look up keys without testing for it.
    const Request r{this, message, a && a->is_object() ? a->as_object() : none};
    const std::string_view command = message.at("command").as_string();
    for (const auto& [name, handler] : handlers) {
        if (name != command) continue;
        // Handlers read JSON with at() and the as_ accessors, which throw on a missing key or
        // another type. The catch turns that into a failed response instead of letting it leave
        // through the event loop. It covers the handler's own run, not a callback that runs after
        // the handler returned.
        try {
            (this->*handler)(r);
        } catch (const std::exception& e) {
            r.fail(std::string("internal error: ") + e.what());
        }
        return;
    }
    r.fail("not supported: " + std::string(command));
}

void Adapter::event(std::string_view name, json::object body) {
    send({{"type", "event"}, {"event", name}, {"body", std::move(body)}});
}

void Adapter::output(std::string_view category, std::string_view text) {
    event("output", {{"category", category}, {"output", json::string(text)}});
}

void Adapter::quit() {
    // There is no host yet when the editor leaves before a launch or attach. The loop is stopped
    // last, after both connections were told to close.
    if (host_) host_->close();
    dap_.close();
    run_.io().stop();
}

// The common path of a request that one host call can answer. A host error becomes a failed
// response in the host's words; otherwise body builds the response from the result, and gets an
// empty object when there is none. Since body may run after the handler has returned, it must not
// hold references to the handler's locals.
void Adapter::ask(const Request& r, std::string_view method, json::object params,
                  std::function<json::object(const json::object&)> body) {
    if (!host_) return r.fail("no program yet: launch or attach first");
    host_->call(method, std::move(params),
                [r, body = std::move(body)](const json::object& response) {
                    if (const auto why = error_of(response)) return r.fail(*why);
                    static const json::object none;
                    const auto* result = response.if_contains("result");
                    r.ok(body(result && result->is_object() ? result->as_object() : none));
                });
}

// ---- the session -----------------------------------------------------------

void Adapter::initialize(const Request& r) {
    json::array filters;
    filters.push_back(
        json::object{{"filter", "unhandled"},
                     {"label", "Unhandled errors"},
                     {"description", "Stop when no handler takes an error, and choose a restart"},
                     {"default", true}});
    r.ok({{"supportsConfigurationDoneRequest", true},
          {"supportsExceptionInfoRequest", true},
          {"supportsTerminateRequest", true},
          {"supportsSetVariable", true},
          {"supportsEvaluateForHovers", true},
          {"exceptionBreakpointFilters", std::move(filters)}});
    // Sent after the response: the protocol lets the editor begin its configuration requests at
    // this event, and it has to know the capabilities by then.
    event("initialized");
}

// Used by launch and attach alike. The callbacks are set before the first call on the link, so
// that no notification arrives without a receiver.
void Adapter::join(std::unique_ptr<HostLink> link) {
    host_ = std::move(link);
    host_->on_notification = [this](const json::object& n) { on_host(n); };
    host_->on_closed = [this] {
        // When finish() has told the end already, the closing link is expected and nothing more is
        // sent. Otherwise the loss of the host ends the session, and ended_ keeps a later finish()
        // from reporting it again.
        if (ended_) return;
        ended_ = true;
        output("important", "dorv-host: the host went away\n");
        event("terminated");
    };
    host_->call("subscribe", {{"topics", json::array{"results", "output"}}},
                [](const json::object&) {});
    // Sends the filter that the editor may have set before this host was there.
    apply_break();
}

void Adapter::apply_break() {
    // Called from join() and from set_exception_breakpoints(), so the two may come in either
    // order: without a host the choice just waits in break_unhandled_.
    if (host_)
        host_->call("break/set", {{"unhandled", break_unhandled_}}, [](const json::object&) {});
}

void Adapter::launch(const Request& r) {
    if (mode_ != Mode::none) return r.fail("the session has its program already");
    const auto* program = r.args.if_contains("program");
    if (program == nullptr || !program->is_string() || program->as_string().empty())
        return r.fail("launch needs \"program\": the path of a development build");
    Options& o = run_.options();
    std::string resolved;
    if (const std::string why = program_fault(std::string(program->as_string()), &resolved);
        !why.empty())
        return r.fail(why);
    // Made absolute here because the program may run in another "cwd", where a relative path would
    // point somewhere else.
    o.program = {std::filesystem::absolute(resolved).lexically_normal().string()};
    if (const auto* list = r.args.if_contains("args")) {
        if (!list->is_array()) return r.fail("\"args\" must be an array of texts");
        for (const auto& item : list->as_array()) {
            if (!item.is_string()) return r.fail("\"args\" must be an array of texts");
            o.program.emplace_back(item.as_string());
        }
    }
    // An empty "cwd" text counts as not given.
    if (const auto* cwd = r.args.if_contains("cwd");
        cwd && !(cwd->is_string() && cwd->as_string().empty())) {
        if (!cwd->is_string()) return r.fail("\"cwd\" must be the path of a folder");
        struct stat st;
        const std::string dir(cwd->as_string());
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return r.fail("cannot run in " + dir + ": " +
                          (errno && !S_ISDIR(st.st_mode) ? strerror(ENOTDIR) : strerror(errno)));
        o.cwd = std::filesystem::absolute(dir).lexically_normal().string();
    }
    if (const auto* env = r.args.if_contains("env")) {
        if (!env->is_object()) return r.fail("\"env\" must be an object of texts");
        for (const auto& [name, value] : env->as_object()) {
            // A name with '=' would move the split between name and value: "A=B" with the value
            // "c" would reach the program as A with the value "B=c".
            if (!value.is_string() || name.empty() || name.find('=') != std::string_view::npos)
                return r.fail("\"env\" must map names to texts");
            o.env.push_back(std::string(name) + "=" + std::string(value.as_string()));
        }
    }
    if (const auto* entry = r.args.if_contains("stopOnEntry")) {
        if (!entry->is_bool()) return r.fail("\"stopOnEntry\" must be true or false");
        stop_on_entry_ = entry->as_bool();
        // The stop at entry is asked for through the program's environment; it comes back as a
        // "stopped" notification that carries "entry".
        if (stop_on_entry_) o.env.push_back("DORV_DEV_STOP_AT_ENTRY=1");
    }
    // Relative source paths are looked up from the program's own directory unless "sourceRoot"
    // names another.
    source_root_ = std::filesystem::path(o.program.front()).parent_path().string();
    if (const auto* root = r.args.if_contains("sourceRoot");
        root && root->is_string() && !root->as_string().empty())
        source_root_ =
            std::filesystem::absolute(std::string(root->as_string())).lexically_normal().string();
    mode_ = Mode::launch;
    // The link, the subscription and the break setting all come before the start below, so that
    // the program's first output and errors are not missed.
    join(local_link(run_.core()));
    r.ok();
    // When configurationDone came first, it found no launched program to start, so the start falls
    // to this line. In the usual order configuration_done() does it.
    if (configured_) start_program();
}

// Finds the host by "socket", else by the program's "pid", else takes the one running host. With
// none or several running, find_host() gives the text of the failure.
void Adapter::attach(const Request& r) {
    if (mode_ != Mode::none) return r.fail("the session has its program already");
    std::string socket, why;
    if (const auto* s = r.args.if_contains("socket");
        s && s->is_string() && !s->as_string().empty()) {
        socket = std::string(s->as_string());
    } else if (const auto* pid = r.args.if_contains("pid"); pid && !pid->is_null()) {
        // The pid may be a number or a text, so 4321 and "4321" both work. Other types, and text
        // that does not begin with a number, become 0 and are refused below.
        const int64_t wanted = pid->is_number() ? pid->to_number<int64_t>()
                               : pid->is_string()
                                   ? std::atoll(std::string(pid->as_string()).c_str())
                                   : 0;
        if (wanted <= 0)
            return r.fail("\"pid\" must be the pid of a program running under dorv-host run");
        socket = host_of_program(wanted, &why);
    } else {
        socket = find_host(&why);
    }
    if (socket.empty()) return r.fail(why);
    // The link runs on the loop of run_, which the adapter uses in this mode as well, although
    // run_ itself starts no program.
    auto link = remote_link(run_.io(), socket, &why);
    if (!link) return r.fail(why);
    if (const auto* root = r.args.if_contains("sourceRoot");
        root && root->is_string() && !root->as_string().empty())
        source_root_ =
            std::filesystem::absolute(std::string(root->as_string())).lexically_normal().string();
    mode_ = Mode::attach;
    join(std::move(link));
    // The attach request stays open until the status is here: its response depends on the host
    // having a program to show.
    host_->call("status", {}, [this, r](const json::object& response) {
        const auto* result = response.if_contains("result");
        const auto* program =
            result && result->is_object() ? result->as_object().if_contains("program") : nullptr;
        if (program == nullptr || !program->is_object())
            return r.fail("the host did not say what it runs");
        const auto& p = program->as_object();
        std::string name = "program";
        if (const auto* argv = p.if_contains("argv"); argv && argv->is_array() &&
                                                      !argv->as_array().empty() &&
                                                      argv->as_array().front().is_string())
            name = std::string(argv->as_array().front().as_string());
        // Without a "sourceRoot" the directory part of the program's first argv word is used.
        if (source_root_.empty()) source_root_ = std::filesystem::path(name).parent_path().string();
        r.ok();
        event("process", {{"name", name},
                          {"systemProcessId", number(p, "pid")},
                          {"isLocalProcess", true},
                          {"startMethod", "attach"}});
        const std::string state = str(p, "state");
        // A program that is over already gets no further "exited" notification to wait for, so the
        // session is finished at once with the code from the status.
        if (state == "exited" || state == "trapped") return finish(number(p, "code"), nullptr);
        // A stop from before the attach was announced before this session subscribed. It is
        // fetched and handed to on_host() as if it had just arrived, so the editor shows the
        // program as stopped.
        host_->call("stopped/get", {}, [this](const json::object& stopped) {
            const auto* s = stopped.if_contains("result");
            if (s && s->is_object() && s->as_object().contains("stop") &&
                s->as_object().at("stop").is_object())
                on_host(wire::notification("stopped", s->as_object().at("stop").as_object()));
        });
    });
}

void Adapter::set_exception_breakpoints(const Request& r) {
    // The request carries the whole set of filters, not a change to it. Starting from false makes
    // an empty list switch the stop off.
    break_unhandled_ = false;
    json::array verified;
    if (const auto* f = r.args.if_contains("filters"); f && f->is_array())
        for (const auto& name : f->as_array()) {
            const bool ours = name.is_string() && name.as_string() == "unhandled";
            break_unhandled_ = break_unhandled_ || ours;
            // One entry per filter, in the order of the request, since the protocol matches them
            // by position.
            verified.push_back(json::object{{"verified", ours}});
        }
    apply_break();
    r.ok({{"breakpoints", std::move(verified)}});
}

void Adapter::set_breakpoints(const Request& r) {
    json::array list;
    // The protocol expects as many answers as breakpoints were sent, so each gets an entry, marked
    // as not verified with the reason.
    if (const auto* b = r.args.if_contains("breakpoints"); b && b->is_array())
        for (size_t k = 0; k < b->as_array().size(); ++k)
            list.push_back(json::object{
                {"verified", false},
                {"message", "this debugger stops on unhandled errors and on pause, not at lines"}});
    r.ok({{"breakpoints", std::move(list)}});
}

void Adapter::configuration_done(const Request& r) {
    configured_ = true;
    // Answered before the start, so the response goes out ahead of the "process" event.
    r.ok();
    // With no launch yet, configured_ is all that remains of this request, and launch() starts the
    // program later. An attached program is running already.
    if (mode_ == Mode::launch) start_program();
}

void Adapter::start_program() {
    // Both launch() and configuration_done() can get here; the flag makes the first one count.
    if (started_) return;
    started_ = true;
    // A session that left its program running ends with the program.
    run_.on_finished = [this] {
        if (detached_) quit();
    };
    // The launch request was answered before this point, so a failed start can no longer be its
    // error. It is told as output followed by the end of the session with status 127, the one
    // dorv-host uses for a program that could not be started.
    if (!run_.launch()) {
        output("stderr",
               "dorv-host: " + run_.options().program.front() + " could not be started\n");
        finish(127, nullptr);
        return;
    }
    event("process", {{"name", run_.options().program.front()},
                      {"systemProcessId", static_cast<int64_t>(run_.core().pid)},
                      {"isLocalProcess", true},
                      {"startMethod", "launch"}});
}

// Asks the launched program to end and returns without waiting; the end itself arrives as "exited"
// in on_host(). The test of the pid matters because kill() with 0 or a negative number signals a
// whole process group. In an attached session this does nothing.
void Adapter::end_program() {
    if (mode_ == Mode::launch && started_ && !ended_ && run_.core().pid > 0)
        kill(run_.core().pid, SIGTERM);
}

// The one place that reports a program's end, whatever led to it. ended_ makes later calls do
// nothing. stop_ is cleared but postmortem_ stays, so that the final stack can still be read. The
// leak report goes out first, while the editor still regards the session as running.
void Adapter::finish(int64_t code, const json::value* leaks) {
    if (ended_) return;
    ended_ = true;
    stop_.clear();
    if (leaks && leaks->is_object()) print_leaks(leaks->as_object());
    event("exited", {{"exitCode", code}});
    event("terminated");
    // After a disconnect that left the program running, nobody else would end the adapter.
    if (detached_) quit();
}

// The leak report, in the runtime's words, as one console output.
void Adapter::print_leaks(const json::object& leaks) {
    std::string text;
    for (const auto& line : leak_lines(leaks)) text += line + "\n";
    if (!text.empty()) output("important", text);
}

// The stack an error or a trap left, as one console output.
void Adapter::show_postmortem(const json::object& params) {
    // Stored before the frames are looked at; from here on shown() returns it whenever there is no
    // current stop.
    postmortem_ = params;
    const auto* frames = params.if_contains("frames");
    if (frames == nullptr || !frames->is_array()) return;
    std::string text = "stack (innermost first):\n";
    for (const auto& line : stack_lines(frames->as_array())) text += "  " + line + "\n";
    output("important", text);
}

// Turns the host's notifications into editor events and keeps stop_ in step with them. Methods
// that are not named here are ignored. Both links deliver here, and attach() also feeds it a stop
// it fetched itself.
void Adapter::on_host(const json::object& n) {
    const std::string_view method = n.at("method").as_string();
    static const json::object none;
    const auto* p = n.if_contains("params");
    const json::object& params = p && p->is_object() ? p->as_object() : none;
    if (method == "output") {
        output(params.contains("stream") && params.at("stream") == "stdout" ? "stdout" : "stderr",
               str(params, "text"));
    } else if (method == "result/new") {
        // Results the program wrote faster than they were read are counted.
        if (const int64_t missed = number(params, "missed"); missed > 0)
            output("console", "(" + std::to_string(missed) + " missed)\n");
        output("console", "result " + std::to_string(number(params, "number")) + ": " +
                              str(params, "text") + "\n");
    } else if (method == "stopped") {
        // Stored before the event goes out, because the editor answers "stopped" with requests for
        // the stack, which read shown().
        stop_ = params;
        // A condition means an error and wins over "entry"; a stop with neither is reported as a
        // pause.
        const bool on_error = params.contains("condition");
        const bool entry = params.contains("entry") && params.at("entry") == true;
        json::object body{{"reason", on_error ? "exception"
                                     : entry  ? "entry"
                                              : "pause"},
                          {"threadId", thread_id},
                          {"allThreadsStopped", true},
                          {"description", stop_title(params)}};
        if (on_error) body["text"] = str(params.at("condition").as_object(), "name");
        event("stopped", std::move(body));
    } else if (method == "resumed") {
        // The frames and restarts of the old stop are no longer valid once the program runs, so
        // they go before the editor hears of it.
        stop_.clear();
        event("continued", {{"threadId", thread_id}, {"allThreadsContinued", true}});
    } else if (method == "trap") {
        // Neither a trap nor a postmortem finishes the session here. They leave a stack to look
        // at, and finish() follows with "exited".
        output("important", "the program trapped: " + str(params, "name") + "\n");
        show_postmortem(params);
    } else if (method == "postmortem") {
        output("important", "the program " + postmortem_title(params) + "\n");
        show_postmortem(params);
    } else if (method == "code/switched") {
        const std::string path = str(params, "path");
        const std::string name = path.substr(path.rfind('/') + 1);
        output("console", "switched to " + name + "\n");
        event("module", {{"reason", "changed"}, {"module", module_of(params)}});
    } else if (method == "exited") {
        // "leaks" is passed as a pointer because it may be absent; finish() then prints no report.
        finish(number(params, "code"), params.if_contains("leaks"));
    }
}

// ---- the stack ---------------------------------------------------------------

std::string Adapter::source_path(const std::string& path) const {
    // With the root "/w/build", "../src/a.c" becomes "/w/src/a.c". The path is worked out as text
    // alone, so a file that does not exist causes no error.
    std::filesystem::path p(path);
    if (p.is_relative() && !source_root_.empty()) p = std::filesystem::path(source_root_) / p;
    return p.lexically_normal().string();
}

json::object Adapter::stack_frame(const json::object& f) const {
    const int64_t index = number(f, "index");
    const Loc loc = split_loc(str(f, "loc"));
    // Ids start at 1 while the host's index starts at 0; scopes() takes the 1 off again. A known
    // line without a column gets column 1, and a frame without a location gets 0 for both.
    json::object frame{{"id", index + 1},
                       {"name", str(f, "name")},
                       {"line", loc.line},
                       {"column", loc.column > 0 ? loc.column
                                  : loc.line > 0 ? 1
                                                 : 0}};
    if (!loc.path.empty()) {
        const size_t slash = loc.path.rfind('/');
        frame["source"] = {
            {"name", slash == std::string::npos ? loc.path : loc.path.substr(slash + 1)},
            {"path", source_path(loc.path)}};
    }
    return frame;
}

void Adapter::threads(const Request& r) {
    r.ok({{"threads", json::array{json::object{{"id", thread_id}, {"name", "main"}}}}});
}

void Adapter::stack_trace(const Request& r) {
    if (shown().empty()) return r.fail("the program is running (pause to see the stack)");
    // Negative numbers are raised to 0, and 0 levels means all frames, as the protocol has it.
    const int64_t from = std::max<int64_t>(0, r.integer("startFrame").value_or(0));
    const int64_t levels = std::max<int64_t>(0, r.integer("levels").value_or(0));
    const int64_t total = number(shown(), "frame_count");
    auto answer = [this, r, total](const json::array& frames, int64_t from_index,
                                   int64_t levels_asked) {
        json::array list;
        for (const auto& item : frames) {
            const int64_t index = number(item.as_object(), "index");
            // For a start of 20 and 20 levels this keeps the indexes 20 to 39, even if the list
            // holds more.
            if (index < from_index || (levels_asked > 0 && index >= from_index + levels_asked))
                continue;
            list.push_back(stack_frame(item.as_object()));
        }
        r.ok({{"stackFrames", std::move(list)}, {"totalFrames", total}});
    };
    const json::array& first = shown().at("frames").as_array();
    const int64_t have = static_cast<int64_t>(first.size());
    // Answered from the stop itself when that holds the whole stretch. Say it carries 32 of 100
    // frames: 20 levels from 0 end at 20 and are answered here, while 20 levels from 20 end at 40
    // and go to the host. A start past the last frame gets an empty list at once.
    if (from + (levels > 0 ? levels : total) <= have || from >= total)
        return answer(first, from, levels);
    // Beyond what the stop carried: ask for that stretch.
    host_->call("frames/get",
                {{"from", from}, {"count", levels > 0 ? std::min<int64_t>(levels, 64) : 64}},
                [r, answer, from, levels](const json::object& response) {
                    // The program may have gone on between the request and this answer, and then
                    // there are no frames to show. One call asks for at most 64 frames;
                    // totalFrames tells the editor when there are more to fetch.
                    const auto* result = response.if_contains("result");
                    if (result == nullptr || !result->is_object() ||
                        !result->as_object().contains("frames"))
                        return r.fail("the program is running (pause to see the stack)");
                    answer(result->as_object().at("frames").as_array(), from, levels);
                });
}

void Adapter::scopes(const Request& r) {
    const std::optional<int64_t> id = r.integer("frameId");
    if (!id || *id < 1) return r.fail("\"frameId\" is a frame's id");
    // The frame is not looked up here; variables() refuses one that does not exist. Apart from
    // Slots, the scopes have the same references for every frame.
    const int64_t frame = *id - 1;
    auto scope = [](const char* name, int64_t ref) {
        return json::object{{"name", name}, {"variablesReference", ref}, {"expensive", false}};
    };
    json::object slots = scope("Slots", ref_slots_base + frame);
    slots["presentationHint"] = "locals";
    json::object globals = scope("Globals", ref_globals);
    globals["presentationHint"] = "globals";
    r.ok(
        {{"scopes", json::array{std::move(slots), std::move(globals), scope("Watches", ref_watches),
                                scope("Heap", ref_heap), scope("Restarts", ref_restarts)}}});
}

void Adapter::variables(const Request& r) {
    const std::optional<int64_t> asked = r.integer("variablesReference");
    if (!asked) return r.fail("\"variablesReference\" is a number");
    const int64_t ref = *asked;
    // Watches, heap and globals come from the host on request and need no stop, so they are
    // handled before the test of shown() below. Restarts and slots belong to a stop and come after
    // it.
    if (ref == ref_watches) {
        return ask(r, "watch/get", {}, [](const json::object& result) {
            json::array list;
            for (const auto& w : result.at("watches").as_array()) {
                const auto& entry = w.as_object();
                const auto* fresh = entry.if_contains("fresh");
                std::string value = entry.at("kind") == "busy" ? std::string("(being written)")
                                                               : str(entry, "text");
                if (fresh && *fresh == false) value += "  (not fresh)";
                list.push_back(json::object{{"name", str(entry, "name")},
                                            {"value", std::move(value)},
                                            {"variablesReference", 0}});
            }
            return json::object{{"variables", std::move(list)}};
        });
    }
    if (ref == ref_heap) {
        return ask(r, "heap/get", {{"live", true}}, [](const json::object& result) {
            json::array list;
            if (const auto* groups = result.if_contains("groups"))
                for (const auto& g : groups->as_array()) {
                    const auto& group = g.as_object();
                    list.push_back(json::object{
                        {"name", str(group, "type")},
                        {"value", std::to_string(number(group, "count")) + " live, " +
                                      std::to_string(number(group, "bytes")) + " bytes"},
                        {"variablesReference", 0}});
                }
            return json::object{{"variables", std::move(list)}};
        });
    }
    if (ref == ref_globals) {
        return ask(r, "names/get", {}, [](const json::object& result) {
            json::array list;
            for (const auto& item : result.at("names").as_array()) {
                const auto& n = item.as_object();
                // evaluateName is the plain name, which evaluate() looks up through the same
                // names/get method.
                list.push_back(json::object{{"name", str(n, "name")},
                                            {"value", name_value(n)},
                                            {"type", name_type(n)},
                                            {"evaluateName", str(n, "name")},
                                            {"variablesReference", 0}});
            }
            return json::object{{"variables", std::move(list)}};
        });
    }
    if (shown().empty()) return r.fail("the program is running (pause to see the stack)");
    if (ref == ref_restarts) {
        json::array list;
        if (stop_.empty())
            return r.ok({{"variables", std::move(list)}});  // after the end none can be taken
        for (const auto& item : stop_.at("restarts").as_array()) {
            const auto& restart = item.as_object();
            list.push_back(
                json::object{{"name", "[" + std::to_string(number(restart, "index")) + "]"},
                             {"value", "(restart " + str(restart, "name") + ")"},
                             {"variablesReference", 0}});
        }
        return r.ok({{"variables", std::move(list)}});
    }
    // Undoes the numbering of the references: 1002005 less the base is 2005, which gives frame 2
    // and slot 5, and 1002 gives frame 2 with no single slot.
    const bool detail = ref >= ref_slot_detail_base;
    const int64_t frame = detail ? (ref - ref_slot_detail_base) / 1000 : ref - ref_slots_base;
    const int64_t slot_index = detail ? (ref - ref_slot_detail_base) % 1000 : -1;
    // An unassigned reference such as 7 comes out as frame -993 and is refused.
    if (frame < 0) return r.fail("no such variables");
    auto answer = [r, frame, detail, slot_index](const json::object& f) {
        json::array list;
        for (const auto& s : f.at("slots").as_array()) {
            const auto& slot = s.as_object();
            if (!detail) {
                list.push_back(slot_variable(slot, frame));
            } else if (number(slot, "index") == slot_index && slot.contains("ref")) {
                list = ref_details(slot.at("ref").as_object());
                break;
            }
        }
        r.ok({{"variables", std::move(list)}});
    };
    for (const auto& item : shown().at("frames").as_array())
        if (number(item.as_object(), "index") == frame) return answer(item.as_object());
    host_->call("frames/get", {{"from", frame}, {"count", 1}},
                [r, answer](const json::object& response) {
                    // Reached for a frame that the stop did not carry. A frame beyond the chain
                    // gives an empty list, and a program that went on gives no result; both end in
                    // the same message.
                    const auto* result = response.if_contains("result");
                    if (result == nullptr || !result->is_object() ||
                        !result->as_object().contains("frames") ||
                        result->as_object().at("frames").as_array().empty())
                        return r.fail("no such frame, or the program is running");
                    answer(result->as_object().at("frames").as_array().front().as_object());
                });
}

// A value typed in the editor for a global or cell: a whole number or a
// float for an 8-byte one, 0x and its bytes in hex for any.
void Adapter::set_variable(const Request& r) {
    const auto* ref = r.args.if_contains("variablesReference");
    const auto* name = r.args.if_contains("name");
    const auto* value = r.args.if_contains("value");
    // Slots, watches and heap entries share this request in the protocol but cannot be written, so
    // any other reference is refused before the value is read.
    if (ref == nullptr || !ref->is_int64() || ref->as_int64() != ref_globals)
        return r.fail("only globals and cells can be changed (the Globals scope)");
    if (name == nullptr || !name->is_string() || value == nullptr || !value->is_string())
        return r.fail("setVariable needs \"name\" and \"value\" texts");
    const std::string text = trim(value->as_string());
    json::object params{{"name", name->as_string()}};
    char* end = nullptr;
    // strtoll reports overflow through errno alone, so it has to be 0 beforehand.
    errno = 0;
    // Hex is tested first because strtod would read "0x10" as the float 16. Next comes the whole
    // number, then the float: "5" is sent as i64, "5.0" stops strtoll at the point and is sent as
    // f64. A whole number too large for 64 bits falls through to the float as well. Text with
    // anything left over, infinity and NaN are refused.
    if (text.starts_with("0x") || text.starts_with("0X")) {
        params["hex"] = "0x" + text.substr(2);
    } else if (const long long whole = strtoll(text.c_str(), &end, 10);
               !text.empty() && *end == '\0' && errno == 0) {
        params["i64"] = static_cast<int64_t>(whole);
    } else if (const double real = strtod(text.c_str(), &end);
               !text.empty() && *end == '\0' && std::isfinite(real)) {
        params["f64"] = real;
    } else {
        return r.fail("\"" + text + "\" is not a whole number, a float, or 0x and hex bytes");
    }
    // The editor gets the value from the host's answer rather than the typed text, in the form the
    // Globals scope uses.
    ask(r, "names/set", std::move(params), [](const json::object& result) {
        return json::object{
            {"value", name_value(result)}, {"type", name_type(result)}, {"variablesReference", 0}};
    });
}

void Adapter::exception_info(const Request& r) {
    // shown() makes this work after the end too, when the postmortem carries a condition. A pause
    // or an entry stop has none.
    const auto* c = shown().if_contains("condition");
    if (c == nullptr) return r.fail("the program is not stopped on an error");
    const auto& condition = c->as_object();
    std::string fields;
    // A condition carries just the numbers that apply to it. With start 2, end 9 and length 5 the
    // description gains " (start 2, end 9, length 5)".
    for (const char* key : {"start", "end", "length", "arith_kind", "a", "b"})
        if (const auto* v = condition.if_contains(key))
            fields += std::string(fields.empty() ? "" : ", ") + key + " " +
                      std::to_string(v->to_number<long long>());
    std::string restarts;
    for (const auto& item : shown().at("restarts").as_array())
        restarts += (restarts.empty() ? "" : ", ") + str(item.as_object(), "name");
    std::string description = stop_title(shown());
    if (!fields.empty()) description += " (" + fields + ")";
    description += restarts.empty() ? ". No restart is active."
                                    : ". Restarts: " + restarts +
                                          "; choose one with (restart NAME) in the debug console.";
    r.ok({{"exceptionId", str(condition, "name")},
          {"description", description},
          {"breakMode", "unhandled"},
          {"details",
           {{"message",
             condition.contains("text") ? str(condition, "text") : str(condition, "name")},
            {"typeName", str(condition, "name")},
            {"condition", condition},
            {"restarts", shown().at("restarts")}}}});
}

void Adapter::resume(const Request& r) {
    // stop_ is left alone here; it is cleared when the host reports "resumed", so a refused
    // request leaves the stop on view.
    ask(r, "continue", {}, [](const json::object&) {
        return json::object{{"allThreadsContinued", true}};
    });
}

void Adapter::pause(const Request& r) {
    ask(r, "pause", {}, [this](const json::object& result) {
        // The response means that the pause was accepted, not that the program has stopped. The
        // stop follows as a "stopped" notification; the message explains the wait in between.
        if (result.contains("state") && result.at("state") == "pausing")
            output(
                "console",
                "the program stops at its next poll point (compiled code polls at loop heads)\n");
        return json::object{};
    });
}

// (restart NAME), (restart N), (restarts), or a name: a global's or a
// cell's, else a watch's.
void Adapter::evaluate(const Request& r) {
    const std::optional<std::string> expression = r.text("expression");
    if (!expression) return r.fail("\"expression\" is a text");
    const std::string text = trim(*expression);
    const char* usage =
        "evaluate takes (restart NAME), (restart N), (restarts), or the name of a global, a cell "
        "or a watch";
    if (text.empty()) return r.fail(usage);
    // Anything without an opening parenthesis is a name, and a name holds no blanks or
    // parentheses. An expression such as "a + b" therefore gets the usage text instead of a
    // search.
    if (text.front() != '(') {
        if (text.find_first_of(" \t()") != std::string::npos) return r.fail(usage);
        if (!host_) return r.fail("no program yet: launch or attach first");
        return host_->call(
            "names/get", {{"name", text}}, [this, r, text](const json::object& response) {
                const auto* result = response.if_contains("result");
                const auto* names = result && result->is_object()
                                        ? result->as_object().if_contains("names")
                                        : nullptr;
                // A global or cell hides a watch of the same name, because the watches are asked
                // only when names/get fails or finds nothing.
                if (!error_of(response) && names && names->is_array() &&
                    !names->as_array().empty() && names->as_array().front().is_object()) {
                    const auto& n = names->as_array().front().as_object();
                    return r.ok({{"result", name_value(n)},
                                 {"type", name_type(n)},
                                 {"variablesReference", 0}});
                }
                // There is no lookup of a single watch here: the whole list is fetched and
                // searched for the name.
                host_->call("watch/get", {}, [r, text](const json::object& watches) {
                    const auto* w = watches.if_contains("result");
                    if (w && w->is_object())
                        for (const auto& item : w->as_object().at("watches").as_array())
                            if (str(item.as_object(), "name") == text)
                                return r.ok({{"result", str(item.as_object(), "text")},
                                             {"type", "watch"},
                                             {"variablesReference", 0}});
                    r.fail("no global, cell or watch is named " + text);
                });
            });
    }
    // The size test refuses a lone "(", for which the length of the inner text would wrap below
    // zero.
    if (text.size() < 2 || text.back() != ')') return r.fail(usage);
    const std::string inner = trim(std::string_view(text).substr(1, text.size() - 2));
    if (inner == "restarts") {
        // Tests stop_ and not shown(), since the restarts of a program that has ended can no
        // longer be taken.
        if (stop_.empty()) return r.fail("the program is running: no restarts to list");
        std::string list;
        for (const auto& line : restart_lines(stop_.at("restarts").as_array()))
            list += (list.empty() ? "" : "\n") + line;
        return r.ok(
            {{"result", list.empty() ? "no restart is active" : list}, {"variablesReference", 0}});
    }
    // At least eight characters are needed before inner[7] may be read. "restart 2" has a blank
    // there and passes, "restarted" has a letter and gets the usage text.
    if (inner.rfind("restart", 0) != 0 || inner.size() < 8 || (inner[7] != ' ' && inner[7] != '\t'))
        return r.fail(usage);
    const std::string name = trim(std::string_view(inner).substr(8));
    if (name.empty()) return r.fail("(restart NAME): which restart?");
    ask(r, "restart/choose", wire::restart_choice(name), [](const json::object& result) {
        return json::object{{"result", "restarting with " + str(result, "restart")},
                            {"variablesReference", 0}};
    });
}

// The custom request reload: the version is checked by the host and loaded
// by the agent; the program switches to it at its next poll point (while it
// is stopped: at the loop head the chosen restart returns to).
void Adapter::reload(const Request& r) {
    const std::string asked = r.text("path").value_or("");
    if (asked.empty()) return r.fail("reload needs \"path\": a module version NAME.vN.so");
    char resolved[PATH_MAX];
    // The host may run in another directory, so it is given the absolute path with its links
    // resolved. A file that does not exist fails here, before the host is asked.
    if (realpath(asked.c_str(), resolved) == nullptr)
        return r.fail("cannot read " + asked + ": " + strerror(errno));
    ask(r, "code/load", {{"path", resolved}}, [this](const json::object& result) {
        if (const auto* w = result.if_contains("warnings"); w && w->is_array())
            for (const auto& text : w->as_array())
                if (text.is_string())
                    output("important", "warning: " + std::string(text.as_string()) + "\n");
        // The program runs it from its next poll point; a program that ends
        // before the switch is seen still shows which version it was given.
        event("module", {{"reason", "new"}, {"module", module_of(result)}});
        // The host's whole result becomes the body of the response, so its keys are visible to the
        // editor.
        return result;
    });
}

void Adapter::terminate(const Request& r) {
    if (mode_ == Mode::attach)
        return r.fail(
            "the program belongs to the host this session joined: end it there, or disconnect");
    end_program();
    // Success means that the signal was sent where there was a running program; the editor learns
    // of the end itself from finish().
    r.ok();
}

// A launched program ends with the session unless terminateDebuggee is
// false; then the adapter leaves the editor and stays the program's host
// until it ends (a stopped program goes on without a restart). An attached
// program and its host always go on, a stop left to that host's views.
void Adapter::disconnect(const Request& r) {
    const auto* t = r.args.if_contains("terminateDebuggee");
    const bool terminate = t && t->is_bool() ? t->as_bool() : mode_ == Mode::launch;
    // Answered first, because both ways out below close the connection to the editor.
    r.ok();
    // A program that was not started yet, or is over, leaves nothing to stay for, so those cases
    // fall through to quit().
    if (mode_ == Mode::launch && !terminate && started_ && !ended_) {
        // Nobody is left to choose for a stopped program: it goes on.
        if (!stop_.empty()) host_->call("continue", {}, [](const json::object&) {});
        // From here finish() or on_finished ends the adapter once the program does. The "continue"
        // call above has to come before the link is closed.
        detached_ = true;
        dap_.close();
        host_->close();
        return;
    }
    // Even with terminateDebuggee true an attached program goes on, as end_program() acts on
    // launched ones alone.
    if (terminate) end_program();
    quit();
}

}  // namespace

int dap_command() {
    // The callbacks hold plain pointers to this object, so it has to live until go() returns.
    Adapter adapter;
    return adapter.go();
}

}  // namespace dorv::host
