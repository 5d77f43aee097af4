// dorv-host run [--break] [--record FILE] [--web[=PORT]] [--keep] [--socket PATH] [--watch DIR]
//                [--] PROGRAM ARGS... (main.cpp reads the options)
//
// Starts the program with DORV_DEV_SOCK naming a socket in a fresh mode-0700
// directory, accepts the one agent whose peer is this user and the pid it
// started, leaves the program the host's standard streams (or, under
// --record and --web, passes its output through them unchanged), serves
// views on its own socket, and
// exits with the program's status once the program and its streams have
// ended. --keep goes on serving views after that until SIGINT or SIGTERM.
// --break stops the program on an unhandled error, shows the stack and asks
// on the terminal for a restart by name or number. --web serves the page on
// 127.0.0.1 (PORT, or a free one) and says its address, token included, on
// standard error.
// --watch DIR loads each new version of the program's module written to DIR
// (a program run by dorv-resident MODULE.vN.so).
#include <signal.h>

#include "commands.h"
#include "server/run.h"

namespace dorv::host {

int run_command(Options options) {
    signal(SIGPIPE, SIG_IGN);
    Run run(std::move(options));
    return run.go();
}

}  // namespace dorv::host
