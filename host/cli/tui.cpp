// dorv-host tui [--socket PATH] [--interval MS]
//
// The terminal view, for a terminal or an ssh session: the program's
// watches, its latest results, the heap grouped by type and the tail of its
// output, refreshed live from the host's notifications (ncurses), and while
// p has turned profiling on, the functions the program spends its time in
// (the host's profile, read once a second). Keys: r restarts every
// statistics watch, p turns the profile on and off, x starts its counts
// again, q (or Ctrl-C) quits. One thread: poll()
// waits on the keyboard and the host's socket together, and the screen is
// redrawn at most every redraw_ms while something changed.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>

#include "cli/client.h"
#include "common/profile.h"

// Last, and as functions rather than macros, so that curses names such as
// erase and timeout leave Asio's and the standard library's alone.
#define NCURSES_NOMACROS
#include <curses.h>

namespace dorv::host {

namespace {

// Serves both as the longest wait in poll() and as the shortest time between two redraws, so a
// change held back by the second is drawn after the first runs out.
constexpr int redraw_ms = 100;
constexpr auto profile_every = std::chrono::seconds(1);
constexpr size_t profile_rows = 10;
constexpr size_t results_kept = 200;
constexpr size_t output_kept = 16 * 1024;

// Set by the signal handler and read by the loop in run(); this type is what a handler may
// portably write.
volatile sig_atomic_t interrupted = 0;

// Line breaks and tabs would move the curses cursor and spoil the row count, so each becomes one
// space and the length stays the same.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return text;
}

// A statistics figure as it came: whole numbers as integers, others in
// their shortest form; null (inf, nan) as "-".
std::string figure(const json::object& entry, std::string_view key) {
    const json::value* v = entry.if_contains(key);
    char text[32];
    if (v == nullptr || v->is_null()) return "-";
    // The integer cases come before the double so that large counts keep all their digits: 1234567
    // stays as it is, while the double 1234567.0 would print as 1.23457e+06.
    if (v->is_int64()) return std::to_string(v->as_int64());
    if (v->is_uint64()) return std::to_string(v->as_uint64());
    if (!v->is_double()) return "-";
    snprintf(text, sizeof text, "%.6g", v->as_double());
    return text;
}

// Holds the last known state of the program and paints it. Requests go out without waiting; run()
// later hands each message to take(), which files answers through take_answer() and notifications
// directly into the members. Nothing there touches the screen: take() sets dirty_, and draw()
// repaints everything from the members. All of it runs on one thread, so no member needs a lock.
class Tui {
  public:
    bool connect(const std::string& socket, std::string* error);
    int run(int interval_ms);

  private:
    void request(std::string_view method, json::object params = {});
    bool read_socket();
    void take(const json::object& message);
    void take_answer(const std::string& method, const json::object& result);
    void take_watches(const json::array& list);
    void take_result(const json::object& r);
    void draw();
    void draw_profile(const std::function<void(int, const std::string&)>& line);
    void toggle_profile();

    Client client_;
    bool profiling_ = false;
    ProfileStore profile_;
    std::chrono::steady_clock::time_point profile_read_{};
    // An entry lives from request() until its answer comes; the answer carries only the id, so
    // this is what tells which method it belongs to.
    std::map<int64_t, std::string> asked_;  // id -> method
    // Keyed by the watch's index, which also fixes the order on the screen.
    std::map<int64_t, json::object> watches_;
    std::deque<std::pair<int64_t, std::string>> results_;
    // The last heap/get answer, heap/groups notification or leaks of the exited program; each
    // replaces the one before, and draw() reads only its groups.
    json::object heap_;
    std::string output_;
    std::string program_, state_ = "connecting", note_;
    bool dirty_ = true;
    bool gone_ = false;
};

bool Tui::connect(const std::string& socket, std::string* error) {
    return client_.connect(socket, error);
}

void Tui::request(std::string_view method, json::object params) {
    const int64_t id = client_.send(method, std::move(params));
    if (id == 0) {
        gone_ = true;
        return;
    }
    // Recording the method after sending is early enough: send() may already read the answer, but
    // it only queues it in the client, and take() sees it when read_socket() runs.
    asked_[id] = std::string(method);
}

// Reads what the host sent; false once it closed the connection.
bool Tui::read_socket() {
    return client_.take_available([this](json::object message) { take(message); });
}

void Tui::take(const json::object& m) {
    dirty_ = true;
    // An integer id marks an answer, anything else is tried as a notification. An id not in asked_
    // is ignored, and the entry is erased before the result is used, so a repeated answer has no
    // effect.
    if (const auto* id = m.if_contains("id"); id && id->is_int64()) {
        auto it = asked_.find(id->as_int64());
        if (it == asked_.end()) return;
        const std::string method = it->second;
        asked_.erase(it);
        if (wire::error_of(m)) {
            note_ = method + ": " + wire::error_message(m, "");
            return;
        }
        // Results that are not objects are skipped without complaint; the notes for the two resets
        // below depend only on there being no error.
        if (const auto* r = m.if_contains("result"); r && r->is_object())
            take_answer(method, r->as_object());
        if (method == "watch/reset") note_ = "statistics reset";
        if (method == "profile/reset") {
            note_ = "profile reset";
            request("profile/get");
        }
        return;
    }
    const auto* method = m.if_contains("method");
    const auto* p = m.if_contains("params");
    if (method == nullptr || !method->is_string() || p == nullptr || !p->is_object()) return;
    const json::object& params = p->as_object();
    const auto& name = method->as_string();
    // A reset can also be announced by the host, not only answered, so the counts are read again
    // here too.
    if (name == "profile/reset") {
        request("profile/get");
    } else if (name == "watch/changed") {
        if (const auto* list = params.if_contains("watches"); list && list->is_array())
            take_watches(list->as_array());
    } else if (name == "result/new") {
        take_result(params);
    } else if (name == "heap/groups") {
        heap_ = params;
    } else if (name == "output") {
        output_ += text_of(params, "text");
        // Trimmed from the front, so the newest 16 KiB stay: with 16384 bytes held and 100 more
        // added, the oldest 100 go.
        if (output_.size() > output_kept) output_.erase(0, output_.size() - output_kept);
    } else if (name == "stopped") {
        const auto* condition = params.if_contains("condition");
        state_ = condition && condition->is_object()
                     ? "stopped: " + text_of(condition->as_object(), "name")
                     : "paused";
    } else if (name == "resumed") {
        state_ = "running";
    } else if (name == "trap") {
        state_ = "trapped: " + text_of(params, "name");
        if (const auto* list = params.if_contains("watches"); list && list->is_array())
            take_watches(list->as_array());
    } else if (name == "exited") {
        // A trap already shown is kept, since its name says more than the exit status that follows
        // it. The prefix test works because every trap state set in this class begins with that
        // word.
        if (const auto* code = params.if_contains("code"))
            if (state_.rfind("trapped", 0) != 0)
                state_ = "ended with status " + std::to_string(code->to_number<long long>());
        if (const auto* list = params.if_contains("watches"); list && list->is_array())
            take_watches(list->as_array());
        if (const auto* leaks = params.if_contains("leaks"); leaks && leaks->is_object())
            heap_ = leaks->as_object();
    }
}

void Tui::take_answer(const std::string& method, const json::object& r) {
    if (method == "status") {
        const auto& program = r.at("program").as_object();
        program_.clear();
        for (const auto& a : program.at("argv").as_array())
            program_ += (program_.empty() ? "" : " ") + std::string(a.as_string());
        // The pid is shown only when positive, so arguments a and b with pid 12 give "a b  (pid
        // 12)" and pid 0 gives just "a b".
        if (const auto pid = program.at("pid").to_number<long long>(); pid > 0)
            program_ += "  (pid " + std::to_string(pid) + ")";
        const auto& state = program.at("state").as_string();
        const auto* code = program.if_contains("code");
        const auto* trap = program.if_contains("trap");
        // The detailed forms need both the state and its detail; when the trap or code is missing,
        // the last branch shows the bare state name.
        if (state == "trapped" && trap && trap->is_object())
            state_ = "trapped: " + text_of(trap->as_object(), "name");
        else if (state == "exited" && code && code->is_number())
            state_ = "ended with status " + std::to_string(code->to_number<long long>());
        else
            state_ =
                std::string(state);  // "running", "stopped", or a state this view does not name
    } else if (method == "watch/get") {
        take_watches(r.at("watches").as_array());
    } else if (method == "result/history") {
        // History passes through the same filter as live results, so a result that arrives both
        // ways is listed once.
        for (const auto& item : r.at("results").as_array()) take_result(item.as_object());
    } else if (method == "heap/get") {
        heap_ = r;
    } else if (method == "profile/get") {
        // The answer is taken into an empty store, so each read replaces the previous profile
        // instead of being combined with it.
        profile_ = ProfileStore();
        profile_.take(r);
    } else if (method == "output/get") {
        // Replaces what is held, where the output notification appends.
        output_ = text_of(r, "text");
        if (output_.size() > output_kept) output_.erase(0, output_.size() - output_kept);
    }
}

// Merges by index rather than replacing the map: a watch absent from the list keeps its last
// entry, and so does one reported as busy, which would otherwise blank a good value.
void Tui::take_watches(const json::array& list) {
    for (const auto& w : list) {
        if (!w.is_object()) continue;
        const auto& entry = w.as_object();
        if (entry.contains("kind") && entry.at("kind") == "busy") continue;
        if (const auto* index = entry.if_contains("index"); index && index->is_number())
            watches_[index->to_number<int64_t>()] = entry;
    }
}

void Tui::take_result(const json::object& r) {
    const auto* number = r.if_contains("number");
    if (number == nullptr || !number->is_number()) return;
    const int64_t n = number->to_number<int64_t>();
    // Numbers must rise, and 0 is never listed. With 7 as the last one taken, another 7 or a 5 is
    // dropped and 8 is added, which keeps results_ sorted and free of duplicates.
    if (n == 0 || (!results_.empty() && results_.back().first >= n)) return;
    results_.emplace_back(n, one_line(text_of(r, "text")));
    if (results_.size() > results_kept) results_.pop_front();
}

void Tui::draw() {
    erase();
    int rows, cols;
    getmaxyx(stdscr, rows, cols);
    int y = 0;
    // Every row goes through this lambda, which owns the row counter: below the last row it does
    // nothing, and text is cut at the screen's width, so the sections need no size checks of their
    // own.
    auto line = [&](int attr, const std::string& text) {
        if (y >= rows) return;
        attron(attr);
        mvaddnstr(y++, 0, text.c_str(), cols);
        attroff(attr);
    };
    line(A_BOLD, "dorv-host  " + program_ + "  [" + state_ + "]");
    line(A_DIM, "r: reset statistics   p: profile   x: reset profile   q: quit" +
                    (note_.empty() ? "" : "   -- " + note_));
    ++y;
    line(A_BOLD, "Watches");
    bool stats_header = false;
    for (const auto& [index, entry] : watches_) {
        char text[512];
        if (entry.at("kind") != "stats") {
            // A value the program was writing on every read shows as last read whole.
            const auto* fresh = entry.if_contains("fresh");
            // Only an explicit false counts as stale; an entry without the key is shown as normal.
            const bool stale = fresh && *fresh == false;
            snprintf(text, sizeof text, "  %-24s %s%s", text_of(entry, "name").c_str(),
                     one_line(text_of(entry, "text")).c_str(), stale ? "  (not fresh)" : "");
            line(stale ? A_DIM : A_NORMAL, text);
            continue;
        }
        // Statistics as columns of figures, under one heading.
        if (!stats_header) {
            line(A_DIM,
                 "  statistics                      n          min          max         last       "
                 "  mean");
            stats_header = true;
        }
        // snprintf cuts at the buffer's size, so a long name cannot overrun it. The widths match
        // the heading above, and a name over 24 characters pushes its figures to the right.
        snprintf(text, sizeof text, "  %-24s %8s %12s %12s %12s %12s",
                 text_of(entry, "name").c_str(), figure(entry, "n").c_str(),
                 figure(entry, "min").c_str(), figure(entry, "max").c_str(),
                 figure(entry, "last").c_str(), figure(entry, "mean").c_str());
        line(A_NORMAL, text);
    }
    ++y;
    line(A_BOLD, "Heap by type");
    if (const auto* groups = heap_.if_contains("groups");
        !groups || !groups->is_array() || groups->as_array().empty())
        line(A_DIM, "  (no blocks noted)");
    if (const auto* groups = heap_.if_contains("groups"); groups && groups->is_array()) {
        for (const auto& g : groups->as_array()) {
            const auto& group = g.as_object();
            char text[512];
            snprintf(text, sizeof text, "  %8lld blocks %12lld bytes  %s",
                     group.at("count").to_number<long long>(),
                     group.at("bytes").to_number<long long>(), text_of(group, "type").c_str());
            line(A_NORMAL, text);
        }
    }
    ++y;
    draw_profile(line);
    ++y;
    line(A_BOLD, "Results");
    // The 5 rows held back are the blank line, the Output heading and up to three lines of output.
    // With 40 rows and y at 20, 15 results fit; when the sections above already fill the screen,
    // max() turns the negative room into 0.
    const int room = std::max(0, rows - y - 5);
    const size_t shown = std::min(results_.size(), static_cast<size_t>(room));
    // Starts so that the newest come last: 200 held and 15 shown means k runs from 185 to 199.
    for (size_t k = results_.size() - shown; k < results_.size(); ++k)
        line(A_NORMAL, "  " + std::to_string(results_[k].first) + ". " + results_[k].second);
    ++y;
    line(A_BOLD, "Output");
    std::vector<std::string> tail;
    size_t end = output_.size();
    // A final newline ends the last line rather than starting an empty one, so it is left out
    // before the search.
    if (end > 0 && output_[end - 1] == '\n') --end;
    while (tail.size() < 3 && end > 0) {
        // Walks backwards one line at a time. For "a\nb\n" end starts at 3, the newline at 1 gives
        // "b", then end is 1, no newline is found and "a" is put in front. The loop's end > 0
        // keeps end - 1 from wrapping round.
        const size_t nl = output_.rfind('\n', end - 1);
        const size_t begin = nl == std::string::npos ? 0 : nl + 1;
        tail.insert(tail.begin(), output_.substr(begin, end - begin));
        if (nl == std::string::npos) break;
        end = nl;
    }
    for (const auto& t : tail) line(A_NORMAL, "  " + one_line(t));
    refresh();
    dirty_ = false;
}

// The top functions by self share, with their total share.
void Tui::draw_profile(const std::function<void(int, const std::string&)>& line) {
    // The caller's line function is passed in so that these rows advance the same row counter and
    // are clipped in the same way.
    line(A_BOLD, profiling_ ? "Profile (sampling)" : "Profile");
    if (profile_.empty()) {
        line(A_DIM, profiling_ ? "  (no samples yet)" : "  (p samples the program's frames)");
        return;
    }
    std::string summary = profile_.text();
    // Only the first line of the store's text is used; if it has no newline, find() returns npos
    // and substr() takes it all.
    line(A_DIM, "  " + summary.substr(0, summary.find('\n')));
    line(A_DIM, "    self   total  function");
    size_t shown = 0;
    for (const auto& f : profile_.functions()) {
        if (shown++ == profile_rows) break;
        const auto& row = f.as_object();
        char text[512];
        // Shares are fractions of one, so 0.25 prints as 25.0%. as_double() throws on a value
        // stored as an integer, so the store has to supply doubles.
        snprintf(text, sizeof text, "  %5.1f%%  %5.1f%%  %s",
                 100.0 * row.at("self_share").as_double(),
                 100.0 * row.at("total_share").as_double(),
                 std::string(row.at("name").as_string()).c_str());
        line(A_NORMAL, text);
    }
}

// The program is sampled only while this view (or another) follows "profile".
void Tui::toggle_profile() {
    // The flag flips first, and its new value picks the request. Reading the profile at once shows
    // the counts without waiting for the timer, also on turning it off, when run() stops asking;
    // setting profile_read_ puts the next timed read a full second later.
    profiling_ = !profiling_;
    request(profiling_ ? "subscribe" : "unsubscribe", {{"topics", {"profile"}}});
    request("profile/get");
    profile_read_ = std::chrono::steady_clock::now();
    dirty_ = true;
}

int Tui::run(int interval_ms) {
    json::object params{{"topics", {"watches", "results", "heap", "output"}}};
    // A given interval is raised to at least 5 ms, so 2 is sent as 5. With 0 or less the key is
    // left out and the host uses its own.
    if (interval_ms > 0) params["watch_interval_ms"] = std::max(interval_ms, 5);
    // Subscribing goes before the snapshot requests, so that a change made between the two still
    // arrives as a notification. None of these waits; the answers are taken in the loop below.
    request("subscribe", std::move(params));
    request("status");
    request("watch/get");
    request("result/history");
    request("heap/get");
    request("output/get");

    // newterm() reports failure by returning null, where initscr() would end the process, so the
    // reason can be said on a terminal still in its normal mode.
    if (newterm(nullptr, stdout, stdin) == nullptr) {
        say("tui: cannot use this terminal (is TERM set?)");
        return 1;
    }
    // cbreak() passes keys on without waiting for Enter but, unlike raw(), leaves Ctrl-C as a
    // signal. nodelay() makes getch() return ERR when no key waits, which ends the key loop below.
    cbreak();
    noecho();
    nodelay(stdscr, TRUE);
    keypad(stdscr, TRUE);
    curs_set(0);
    // Set one second back so that the first pass draws at once.
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    bool quit = false;
    while (!quit && !interrupted) {
        // poll() skips a negative descriptor; once the host is gone, this keeps the closed
        // connection from waking the loop again and again.
        pollfd fds[2] = {{0, POLLIN, 0}, {gone_ ? -1 : client_.fd(), POLLIN, 0}};
        // A message already queued in the client does not make the socket readable, so the wait is
        // 0 then. Otherwise the time limit also lets the timed profile read and a held-back redraw
        // happen when nothing arrives.
        poll(fds, 2, client_.pending() ? 0 : redraw_ms);
        for (int key; (key = getch()) != ERR;) {
            if (key == 'q' || key == 'Q') quit = true;
            else if (key == 'r' || key == 'R') request("watch/reset");
            else if (key == 'p' || key == 'P') toggle_profile();
            else if (key == 'x' || key == 'X') request("profile/reset");
            else if (key == KEY_RESIZE) dirty_ = true;
        }
        const bool readable = fds[1].revents & (POLLIN | POLLHUP | POLLERR);
        // Runs on a hang-up or error as well as on data, since reading is how the end is noticed.
        // The view stays open afterwards with its last contents, until a key or signal ends it.
        if (!gone_ && (readable || client_.pending()) && !read_socket()) {
            gone_ = true;
            note_ = "the host has gone";
            dirty_ = true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (profiling_ && !gone_ && now - profile_read_ >= profile_every) {
            request("profile/get");
            profile_read_ = now;
        }
        // A change that comes too soon after the last draw leaves dirty_ set, so a later pass
        // draws it together with whatever else has come: ten messages within 100 ms cost one
        // redraw.
        if (dirty_ && now - last >= std::chrono::milliseconds(redraw_ms)) {
            draw();
            last = now;
        }
    }
    // Gives the terminal back its normal mode. Signals only set a flag so that they too leave
    // through here.
    endwin();
    return 0;
}

}  // namespace

// Connects before curses starts, so a failure prints as ordinary text. The handlers are installed
// only after that: until then Ctrl-C ends the process in the usual way, and afterwards it ends the
// loop in run().
int tui_command(const ViewOptions& o) {
    Tui tui;
    std::string error;
    if (!tui.connect(o.socket, &error)) {
        say("%s", error.c_str());
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = [](int) { interrupted = 1; };
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return tui.run(o.interval_ms);
}

}  // namespace dorv::host
