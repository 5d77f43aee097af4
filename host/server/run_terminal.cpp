/*
 * Turns the core's notes into lines on the host's terminal and, when restarts are to be asked for,
 * turns typed answers into requests to the core. Once start has added the view, each note reaches
 * take, which chooses by its method what to print. A stop also opens a question, and its answer
 * goes back through ask as a request of that same view, so the terminal acts on the program as
 * other views do.
 */
#include "server/run_terminal.h"

#include "cli/stop_text.h"
#include "common/say.h"
#include "server/view_server.h"

namespace dorv::host {

RunTerminal::~RunTerminal() {
    prompt_.cancel();
    // The view's callback holds this object, so it must not outlive it; 0 means start never added
    // a view.
    if (view_ != 0) core_.remove_view(view_);
}

void RunTerminal::start(bool ask_restarts) {
    ask_restarts_ = ask_restarts;
    wants_.every_event =
        true;  // hello is the agent's word to the host alone; the core stops for --break itself
    view_ = core_.add_view([this](const Note& note) { take(note); }, wants_);
}

void RunTerminal::take(const Note& note) {
    const std::string_view method = note.method();
    const json::object& params = note.params();
    if (method == "hello") {
        say("program %d connected", static_cast<int>(core_.pid));
    } else if (method == "stopped" && ask_restarts_) {
        show_stop(params);
        // A stop that carries a condition is an error, one without it a pause: this picks the
        // question and how its answer is read.
        ask_choice(params.contains("condition"));
    } else if (method == "resumed") {
        // Whoever resumed the program, an open question is now about a stop that is over.
        prompt_.cancel();
    } else if (method == "trap" || method == "postmortem") {
        // What the program ended in, as a stop is shown, before the runtime's report.
        if (method == "trap")
            say("the program trapped: %s", wire::get_text(params, "name").c_str());
        else say("the program %s", postmortem_title(params).c_str());
        show_frames(params);
        const auto* w = params.if_contains("watches");
        if (w && w->is_array() && !w->as_array().empty()) {
            say("last watches:");
            for (const auto& line : watch_lines(w->as_array())) say("  %s", line.c_str());
        }
    }
}

void RunTerminal::show_frames(const json::object& stop) {
    const auto* frames = stop.if_contains("frames");
    if (frames == nullptr || !frames->is_array() || frames->as_array().empty()) return;
    say("stack (innermost first):");
    for (const auto& line : stack_lines(frames->as_array())) say("  %s", line.c_str());
    const long long shown = static_cast<long long>(frames->as_array().size());
    if (const auto* count = stop.if_contains("frame_count"); count && count->is_number()) {
        // With 20 frames sent and a frame_count of 50, the line says 50 in all; with a count of
        // 20, or none, nothing is added.
        if (const long long all = count->to_number<long long>(); all > shown)
            say("  ... %lld frames in all", all);
    }
}

// A request of this view, served as any view's is.
void RunTerminal::ask(std::string_view method, json::object params,
                      std::function<void(const json::object&)> done) {
    serve_view_request(core_, view_, wants_, wire::request(next_id_++, method, std::move(params)),
                       [done = std::move(done)](json::object response) { done(response); });
}

void RunTerminal::show_stop(const json::object& stop) {
    say("the program stopped: %s", stop_title(stop).c_str());
    show_frames(stop);
    // at throws on a missing key, so a stop must carry can_restart, and restarts too when that is
    // true.
    if (stop.at("can_restart").as_bool()) {
        say("restarts (innermost first):");
        for (const auto& line : restart_lines(stop.at("restarts").as_array()))
            say("  %s", line.c_str());
    }
}

// A restart by name or number; an empty line (or the end of input) goes on
// without one, which lets the runtime report the error as it would alone.
void RunTerminal::ask_choice(bool on_error) {
    say(on_error ? "restart? (a name or number; empty: none, and the runtime reports the error)"
                 : "paused: an empty line continues");
    prompt_.ask([this, on_error](std::string line, bool eof) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
            line.pop_back();
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.erase(0, 1);
        auto answered = [this, on_error](const json::object& response) {
            if (wire::error_of(response)) {
                say("%s", wire::error_message(response).c_str());
                // A refused answer, such as an unknown restart, asks again, but only while the
                // core still holds a stop.
                if (!core_.stopped().empty()) ask_choice(on_error);
            }
        };
        // At a pause whatever is typed continues. At an error " 2 " is trimmed to "2" and chosen
        // as a restart, while a line of blanks continues.
        if (eof || line.empty() || line == "continue" || !on_error)
            return ask("continue", {}, answered);
        ask("restart/choose", wire::restart_choice(line), answered);
    });
}

}  // namespace dorv::host
