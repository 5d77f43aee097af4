/*
 * Writes the core's events to a file as JSON lines. start() opens the file, writes the opening
 * line and only then registers a view, so no event can precede that line. Each note then passes
 * through write(), which stamps the time, to write_line(), which stops for good at the first
 * error.
 */
#include "server/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/say.h"

namespace dorv::host {

Recorder::~Recorder() {
    // The view goes before the descriptor, so that no note is written to a closed one.
    if (view_ != 0) core_.remove_view(view_);
    if (fd_ >= 0) close(fd_);
}

bool Recorder::start(const std::string& path, const std::vector<std::string>& argv,
                     std::string* error) {
    path_ = path;
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    json::array args;
    for (const auto& a : argv) args.push_back(json::string(a));
    write_line(wire::line(
        json::object{{"jsonrpc", "2.0"},
                     {"method", "record/start"},
                     {"params", {{"argv", std::move(args)}, {"version", wire::protocol_version}}},
                     {"t_ms", 0}}));
    ViewWants all;
    all.topics = Topic::watches | Topic::results | Topic::heap | Topic::output;
    all.every_event = true;
    view_ = core_.add_view([this](const Note& note) { write(note); }, all);
    return true;
}

// The message's own text with t_ms added as its last member.
void Recorder::write(const Note& note) {
    const std::string& text = *note.text;
    const auto t_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started_)
                          .count();
    // Relies on the text being an object with at least one member: {"a":1} at 12 ms becomes
    // {"a":1,"t_ms":12}.
    std::string line(text, 0, text.size() - 1);  // without the closing brace
    line += ",\"t_ms\":" + std::to_string(t_ms) + "}\n";
    write_line(line);
}

void Recorder::write_line(const std::string& line) {
    if (fd_ < 0 || !broken_.empty()) return;
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t w = ::write(fd_, rest.data(), rest.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            broken_ = w < 0 ? strerror(errno) : "the file took no more bytes";
            // With 100 bytes of whole lines and 30 of a 50-byte line written, the file is cut back
            // to 100.
            if (ftruncate(fd_, static_cast<off_t>(whole_)) != 0) {
                // Not a regular file (a device, a pipe): nothing to take back.
            }
            say("cannot write the record %s: %s; the run goes on without it", path_.c_str(),
                broken_.c_str());
            return;
        }
        rest.remove_prefix(static_cast<size_t>(w));
    }
    whole_ += line.size();
}

}  // namespace dorv::host
