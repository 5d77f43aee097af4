// dorv-host run [--break] [--record FILE] [--web [PORT]] [--keep] [--socket PATH] [--watch DIR]
//                -- PROGRAM ARGS...
//
// Starts the program with DORV_DEV_SOCK naming a socket in a fresh mode-0700
// directory, accepts the one agent whose peer is this user and the pid it
// started, passes the program's standard output and error through unchanged
// (standard input is the host's own), serves views on its own socket, and
// exits with the program's status once the program and its streams have
// ended. --keep goes on serving views after that until SIGINT or SIGTERM.
// --break stops the program on an unhandled error, shows the stack and asks
// on the terminal for a restart by name or number. --web serves the page on
// 127.0.0.1 (PORT, or a free one) and says its address, token included, on
// standard error.
// --watch DIR loads each new version of the program's module written to DIR
// (a program run by dorv-resident MODULE.vN.so).
#include <signal.h>

#include <cctype>

#include "commands.h"
#include "common/say.h"
#include "server/run.h"

namespace dorv::host {

namespace {

bool parse(const Args& args, Options* o) {
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            ++i;
            break;
        }
        if ((a == "--record" || a == "--socket" || a == "--watch") && i + 1 < args.size()) {
            (a == "--record" ? o->record : a == "--socket" ? o->socket : o->reload_dir) = args[++i];
        } else if (a == "--keep") {
            o->keep = true;
        } else if (a == "--break") {
            o->break_on_errors = true;
        } else if (a == "--web") {
            o->web = true;
            if (i + 1 < args.size() && !args[i + 1].empty() && isdigit(static_cast<unsigned char>(args[i + 1][0]))) {
                if (!parse_port(args[++i], &o->web_port)) {
                    say("run: --web takes a port from 1 to 65535, not %s", args[i].c_str());
                    return false;
                }
            }
        } else if (!a.starts_with("-")) {
            break;  // the program, without "--"
        } else {
            say("run: unknown option %s (see dorv-host --help)", a.c_str());
            return false;
        }
    }
    o->program.assign(args.begin() + static_cast<long>(i), args.end());
    if (o->program.empty()) {
        say("run: no program given: dorv-host run [--break] [--record FILE] [--web [PORT]] [--keep] -- PROGRAM ARGS...");
        return false;
    }
    return true;
}

}  // namespace

int run_command(const Args& args) {
    Options options;
    if (!parse(args, &options)) return 2;
    signal(SIGPIPE, SIG_IGN);
    Run run(std::move(options));
    return run.go();
}

}  // namespace dorv::host
