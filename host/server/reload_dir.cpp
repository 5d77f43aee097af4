// The watch of a directory for new code versions (run --watch DIR).
#include "server/reload_dir.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commands.h"
#include "protocol/manifest.h"
#include "protocol/module_files.h"
#include "common/say.h"

namespace dorv::host {

namespace {

// How long a candidate's files must stay unwritten before it is tried.
constexpr std::chrono::milliseconds settle_time{150};

// Follows symbolic links, so a link to a regular file counts; a missing path gives false.
bool regular_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

ReloadDir::ReloadDir(asio::io_context& io, Core& core) : core_(core), events_(io), settle_(io) {}

ReloadDir::~ReloadDir() {
    boost::system::error_code ignored;
    // Aborts the pending read, whose handler then sees an error and returns without touching this
    // object.
    events_.close(ignored);
}

bool ReloadDir::start(const std::string& dir, const std::string& module, uint64_t first_version,
                      std::string* error) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return *error = std::string("cannot watch files: ") + strerror(errno), false;
    if (inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        *error = "cannot watch " + dir + ": " + strerror(errno);
        // Not yet owned by events_, so it is closed by hand, after the message has used errno.
        close(fd);
        return false;
    }
    events_.assign(fd);
    dir_ = dir;
    module_ = module;
    // Keeps the running version and older ones from becoming candidates.
    highest_ = first_version;
    read_events();
    return true;
}

void ReloadDir::read_events() {
    events_.async_read_some(asio::buffer(buf_), [this](boost::system::error_code ec, size_t n) {
        if (ec) return;
        bool any = false;
        for (size_t at = 0; at + sizeof(inotify_event) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf_.data() + at);
            // Records vary in length: a fixed header, then len bytes of name padded with NULs,
            // which strnlen leaves out below.
            at += sizeof(inotify_event) + e->len;
            if (e->len == 0) continue;
            std::string name(e->name, strnlen(e->name, e->len));
            // Either file of a pair leads to the same candidate: m.v3.manifest becomes m.v3.so,
            // the 9 being the length of ".manifest".
            if (name.ends_with(".manifest")) name.replace(name.size() - 9, 9, ".so");
            const auto version = manifest::version_name(name);
            if (!version || version->module != module_ || version->version <= highest_) continue;
            candidates_[version->version] = dir_ + "/" + name;
            any = true;
        }
        if (any) settle();
        read_events();
    });
}

void ReloadDir::settle() {
    // Moving the expiry cancels the wait under way, whose handler gets an error and does nothing.
    // Writes at 0 and 100 ms thus lead to one try, at 250 ms.
    settle_.expires_after(settle_time);
    settle_.async_wait([this](boost::system::error_code ec) {
        if (!ec) try_newest();
    });
}

// Tries the newest candidate whose two files are there; older ones are
// skipped, as the program would only switch past them.
void ReloadDir::try_newest() {
    if (checking_) {
        // One check runs at a time; its callback settles again when this is set, so changes made
        // meanwhile are not lost.
        events_since_ = true;
        return;
    }
    // Newest first: with 4 and 5 waiting and 5 still without its manifest, 4 is tried and 5 stays
    // for a later event.
    for (auto it = candidates_.rbegin(); it != candidates_.rend(); ++it) {
        // Plain copies, not a structured binding: clang 14 cannot capture one.
        const uint64_t version = it->first;
        // The copy must outlast the map entry, which checked() erases while it still uses the
        // path.
        const std::string path = it->second;
        if (!regular_file(path) || !regular_file(manifest::beside(path))) continue;
        checking_ = true;
        events_since_ = false;
        core_.check_version(path, [this, version, path](const module_files::Checked& files) {
            checking_ = false;
            checked(version, path, files);
            if (events_since_) settle();
        });
        return;
    }
}

void ReloadDir::checked(uint64_t version, const std::string& path,
                        const module_files::Checked& files) {
    if (files.verdict == module_files::Verdict::unfinished) {
        // Not whole yet (the manifest came first, say): the next write to
        // either file tries again.
        if (files.why != waiting_said_) say("watch: waiting: %s", files.why.c_str());
        waiting_said_ = files.why;
        return;
    }
    waiting_said_.clear();
    // Drops this version and all below it: after 4 is checked, 3 and 4 go while 5 stays.
    candidates_.erase(candidates_.begin(), candidates_.upper_bound(version));
    if (files.verdict == module_files::Verdict::refused) {
        // Not taken as tried: a version written again under that name is.
        say("watch: %s", files.why.c_str());
        return;
    }
    // Raised before the program answers, so a version it refuses is not tried again under the same
    // number.
    highest_ = version;
    const std::string shown = path.substr(path.rfind('/') + 1);
    // Captures only the name, so the answer does not depend on this object still being there.
    core_.load_code(path, [shown](const json::object& response) {
        if (wire::error_of(response)) {
            say("watch: %s", wire::error_message(response, "the version was refused").c_str());
            return;
        }
        say("watch: loaded %s; the program switches to it at its next poll point", shown.c_str());
        if (const auto* r = response.if_contains("result"); r && r->is_object())
            if (const auto* w = r->as_object().if_contains("warnings"); w && w->is_array())
                for (const auto& text : w->as_array())
                    if (text.is_string()) say("warning: %s", std::string(text.as_string()).c_str());
    });
}

}  // namespace dorv::host
