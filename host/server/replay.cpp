// dorv-host replay FILE [--json] [--step] [--strict] [--speed X] [--web [PORT]] [--socket PATH]
//
// Plays a run that `run --record FILE` kept: each event at its recorded
// time (divided by --speed; 0 plays as fast as it can), or one per Enter
// with --step. Every event is printed as it is played, in a line of text or
// (--json) as the recorded JSON line, time included. Meanwhile a core takes
// the events as if they came live, so that the views (the command-line
// ones on the host's socket, the terminal view, and with --web the page,
// which has its own "next event" button when stepping) show the run as it
// was. With --web the clock starts when the first page connects, and the
// page goes on being served after the last event until SIGINT or SIGTERM.
//
// The whole file is read and checked before anything is played. A line
// that is not a recorded event (the last line of a run cut short, say) is
// named with its number and skipped, and every whole line is played;
// --strict refuses the file instead. With --step, the end of standard
// input ends the replay (with --web, the page's button steps on).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "commands.h"
#include "server/core.h"
#include "common/rundir.h"
#include "server/view_server.h"
#include "server/web_server.h"
#include "common/say.h"

namespace dorv::host {

namespace {

constexpr size_t record_line_cap = 64 * 1024 * 1024;
int64_t skipped = 0;  // bad lines of the file being played

struct Event {
    json::object message;
    int64_t t_ms;
    std::string line;  // as recorded
};

bool read_record(const std::string& path, bool strict, std::vector<Event>* events) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        say("replay: cannot read %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    std::string line;
    int64_t number = 0, last_t = 0, bad = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const char* fault = nullptr;
        json::value v;
        if (line.size() > record_line_cap) {
            fault = "a line longer than 64 MiB";
        } else {
            boost::system::error_code ec;
            v = json::parse(line, ec);
            if (ec) fault = "not JSON";
        }
        const json::object* obj = !fault && v.is_object() ? &v.as_object() : nullptr;
        if (!fault && !obj) fault = "not a JSON object";
        if (!fault && !(obj->if_contains("method") && obj->at("method").is_string()))
            fault = "no \"method\"";
        const json::value* t = obj ? obj->if_contains("t_ms") : nullptr;
        if (!fault && !(t && t->is_int64() && t->as_int64() >= 0))
            fault = "no \"t_ms\" of zero or more";
        if (!fault && obj->if_contains("params") && !obj->at("params").is_object())
            fault = "\"params\" is not an object";
        if (!fault && !wire::all_finite(v)) fault = "a number out of range";
        if (fault) {
            ++bad;
            say("replay: %s:%lld: %s; %s", path.c_str(), static_cast<long long>(number), fault,
                strict ? "is it a file that run --record wrote?" : "the line is skipped");
            continue;
        }
        const int64_t t_ms =
            std::max(last_t, t->as_int64());  // time never runs backwards on replay
        last_t = t_ms;
        events->push_back({*obj, t_ms, line});
    }
    if (in.bad()) {
        say("replay: cannot read %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    if (strict && bad > 0) {
        say("replay: %s has %lld bad line%s; --strict plays none of it", path.c_str(),
            static_cast<long long>(bad), bad == 1 ? "" : "s");
        return false;
    }
    if (events->empty()) {
        say("replay: %s holds no recorded event", path.c_str());
        return false;
    }
    skipped = bad;
    return true;
}

std::string text(const json::object& obj, std::string_view key) { return wire::get_text(obj, key); }

// One event in a line of text, its time first.
void print_text(const Event& e) {
    const json::object& m = e.message;
    const std::string method(m.at("method").as_string());
    static const json::object none;
    const json::object& p = m.contains("params") ? m.at("params").as_object() : none;
    printf("[%9.3f] ", static_cast<double>(e.t_ms) / 1000);
    if (method == "result/new") {
        printf("result %lld: %s\n",
               p.contains("number") ? p.at("number").to_number<long long>() : 0LL,
               text(p, "text").c_str());
    } else if (method == "watch/changed" || method == "trap") {
        if (method == "trap") printf("the program trapped: %s\n", text(p, "name").c_str());
        if (const auto* list = p.if_contains("watches"); list && list->is_array()) {
            bool first = method != "trap";
            for (const auto& w : list->as_array()) {
                if (!w.is_object()) continue;
                printf("%swatch %s = %s\n", first ? "" : "            ",
                       text(w.as_object(), "name").c_str(), text(w.as_object(), "text").c_str());
                first = false;
            }
            if (first) printf("watches\n");
        }
    } else if (method == "heap/groups") {
        const auto* groups = p.if_contains("groups");
        printf("heap: %lld blocks, %lld bytes in %zu types\n",
               p.contains("blocks") ? p.at("blocks").to_number<long long>() : 0LL,
               p.contains("bytes") ? p.at("bytes").to_number<long long>() : 0LL,
               groups && groups->is_array() ? groups->as_array().size() : size_t{0});
    } else if (method == "output") {
        std::string bytes = text(p, "text");
        if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
        printf("%s: %s\n", p.contains("stream") && p.at("stream") == "stderr" ? "stderr" : "stdout",
               bytes.c_str());
    } else if (method == "exited" && p.contains("code")) {
        printf("the program ended with status %lld\n", p.at("code").to_number<long long>());
    } else if (method == "profile/samples") {
        // The batch's hottest stack, as a taste of the profile it adds to.
        uint64_t best = 0;
        std::string hottest;
        if (const auto* stacks = p.if_contains("stacks"); stacks && stacks->is_array())
            for (const auto& s : stacks->as_array()) {
                const auto* entry = s.if_object();
                const auto* count = entry ? entry->if_contains("count") : nullptr;
                const auto* frames = entry ? entry->if_contains("frames") : nullptr;
                if (!count || !count->is_int64() || count->as_int64() < 0 || !frames ||
                    !frames->is_array() || frames->as_array().empty() ||
                    !frames->as_array().back().is_string() ||
                    static_cast<uint64_t>(count->as_int64()) <= best)
                    continue;
                best = static_cast<uint64_t>(count->as_int64());
                hottest = frames->as_array().back().as_string();
            }
        const auto number = [&](std::string_view key) {
            const auto* v = p.if_contains(key);
            return v && v->is_int64() ? static_cast<long long>(v->as_int64()) : 0LL;
        };
        printf("profile: %lld samples in %lld ms, %lld dropped; hottest %s (%llu)\n",
               number("samples"), number("span_ms"), number("dropped"),
               hottest.empty() ? "-" : hottest.c_str(), static_cast<unsigned long long>(best));
    } else if (method == "profile/reset") {
        printf("profile reset\n");
    } else if (method == "hello") {
        printf("the program connected\n");
    } else {
        printf("%s\n", method.c_str());
    }
}

class Replay {
  public:
    explicit Replay(ReplayOptions options)
        : options_(std::move(options)),
          core_(io_),
          views_(io_, core_),
          web_(io_, core_),
          timer_(io_),
          input_(io_),
          signals_(io_, SIGINT, SIGTERM, SIGHUP) {}
    int go();

  private:
    bool prepare();
    void start();
    void schedule();
    void play_next();
    void wait_for_enter();
    void done();

    ReplayOptions options_;
    std::vector<Event> events_;
    asio::io_context io_;
    Core core_;
    ViewServer views_;
    WebServer web_;
    asio::steady_timer timer_;
    asio::posix::stream_descriptor input_;
    asio::signal_set signals_;
    std::string host_path_;
    std::string typed_;
    std::chrono::steady_clock::time_point started_;
    size_t next_ = 0;
    bool playing_ = false;
};

bool Replay::prepare() {
    if (!read_record(options_.file, options_.strict, &events_)) return false;
    for (const auto& e : events_) {
        if (e.message.at("method") != "record/start") continue;
        const auto* p = e.message.if_contains("params");
        const auto* argv = p ? p->as_object().if_contains("argv") : nullptr;
        if (argv && argv->is_array())
            for (const auto& a : argv->as_array())
                if (a.is_string()) core_.argv.emplace_back(a.as_string());
        break;
    }
    std::string error;
    host_path_ = options_.socket;
    if (host_path_.empty()) {
        const std::string user = user_dir(&error);
        if (user.empty()) {
            say("%s", error.c_str());
            return false;
        }
        host_path_ = host_socket_path(user, getpid());
    }
    if (!views_.listen(host_path_, &error)) {
        say("cannot serve views: %s", error.c_str());
        host_path_.clear();
        return false;
    }
    core_.host_socket = host_path_;
    if (options_.web) {
        if (!web_.listen(options_.web_port, &error)) {
            say("cannot serve the page: %s", error.c_str());
            return false;
        }
        web_.set_hello({{"replay", true},
                        {"file", options_.file},
                        {"events", events_.size()},
                        {"length_ms", events_.empty() ? 0 : events_.back().t_ms},
                        {"stepped", options_.step}});
        web_.set_extra_methods([this](const json::object& request,
                                      std::function<void(json::object)> reply) {
            if (request.at("method") != "replay/step") return false;
            const json::value id = request.contains("id") ? request.at("id") : json::value(nullptr);
            if (!options_.step) {
                reply(wire::error_response(id, wire::invalid_request, "the replay is not stepped"));
                return true;
            }
            if (playing_ && next_ < events_.size()) play_next();
            reply(wire::response(id, json::object{{"played", next_}, {"events", events_.size()}}));
            return true;
        });
        web_.set_on_page([this] {
            if (!playing_) start();
        });
        say("page at %s", web_.address().c_str());
    }
    return true;
}

void Replay::start() {
    playing_ = true;
    started_ = std::chrono::steady_clock::now();
    say("replaying %zu events from %s", events_.size(), options_.file.c_str());
    if (options_.step) wait_for_enter();
    else schedule();
}

void Replay::schedule() {
    if (next_ >= events_.size()) return done();
    const double at_ms =
        options_.speed == 0 ? 0 : static_cast<double>(events_[next_].t_ms) / options_.speed;
    timer_.expires_at(started_ + std::chrono::microseconds(static_cast<int64_t>(at_ms * 1000)));
    timer_.async_wait([this](boost::system::error_code ec) {
        if (ec) return;
        play_next();
        schedule();
    });
}

void Replay::play_next() {
    const Event& e = events_[next_++];
    if (options_.json) printf("%s\n", e.line.c_str());
    else print_text(e);
    fflush(stdout);
    core_.replay_event(e.message);
    web_.broadcast(wire::notification("replay/clock", {{"t_ms", e.t_ms}, {"played", next_}}));
    if (options_.step && next_ >= events_.size()) done();
}

// Stepping: one event per line on standard input; its end plays the rest.
void Replay::wait_for_enter() {
    if (!input_.is_open()) {
        const int fd = dup(0);
        if (fd < 0) return;
        input_.assign(fd);
    }
    auto buf = std::make_shared<std::array<char, 256>>();
    input_.async_read_some(asio::buffer(*buf), [this, buf](boost::system::error_code ec, size_t n) {
        if (next_ >= events_.size()) return;
        if (ec) {  // no more input: the replay ends here, unless the page's button steps on
            say("replay: the input ended after %zu of %zu events", next_, events_.size());
            if (!options_.web) io_.stop();
            return;
        }
        for (size_t k = 0; k < n && next_ < events_.size(); ++k)
            if ((*buf)[k] == '\n') play_next();
        wait_for_enter();
    });
}

void Replay::done() {
    if (skipped > 0)
        say("replay ended after %zu events; %lld bad line%s skipped", events_.size(),
            static_cast<long long>(skipped), skipped == 1 ? " was" : "s were");
    else say("replay ended after %zu events", events_.size());
    if (!options_.web) io_.stop();
}

int Replay::go() {
    if (!prepare()) {
        views_.close();
        if (!host_path_.empty()) unlink(host_path_.c_str());
        return 1;
    }
    signals_.async_wait([this](boost::system::error_code ec, int) {
        if (!ec) io_.stop();
    });
    if (!options_.web) start();
    io_.run();
    views_.close();
    web_.close();
    if (!host_path_.empty()) unlink(host_path_.c_str());
    return 0;
}

}  // namespace

int replay_command(ReplayOptions options) {
    signal(SIGPIPE, SIG_IGN);
    Replay replay(std::move(options));
    return replay.go();
}

}  // namespace dorv::host
