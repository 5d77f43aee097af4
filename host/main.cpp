// dorv-host: runs a development build of a Dorv program and shows its live
// records. Every message of the host goes to standard error, so that the
// program's standard output passes through unchanged.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "common/say.h"

namespace dorv::host {

namespace {

constexpr char usage[] =
    "usage: dorv-host COMMAND [OPTIONS]\n"
    "\n"
    "Runs a development build of a Dorv program and shows its live records.\n"
    "\n"
    "commands:\n"
    "  run [--break] [--record FILE] [--web [PORT]] [--keep] [--socket PATH]\n"
    "      [--watch DIR] -- PROGRAM ARGS...\n"
    "        run PROGRAM under the host: its output passes through, the host exits\n"
    "        with its status; --record writes every event as JSON lines to FILE,\n"
    "        --web serves the page on 127.0.0.1 (PORT, or a free one) and prints\n"
    "        its address with the run's token on standard error,\n"
    "        --keep serves views after the program ended until SIGINT or SIGTERM,\n"
    "        --socket listens for views at PATH instead of the per-user directory,\n"
    "        --break stops on an unhandled error, shows the stack and asks for a\n"
    "        restart by name or number, --watch loads each new version of the\n"
    "        program's module (a program run as dorv-resident DIR/NAME.vN.so)\n"
    "        written to DIR\n"
    "  watch [--reset]    the program's watches (--reset restarts the statistics)\n"
    "  results [--history]\n"
    "                     the latest result, or those the host kept (--history)\n"
    "  heap [--all]       registry blocks grouped by type: live ones, or all\n"
    "  status             the program, the agent and the host\n"
    "  stack              the stopped program's frames with their slots, the error and\n"
    "                     the restarts (a running one: pause to see the stack)\n"
    "  pause              stop the program at its next poll point\n"
    "  continue           let a stopped program go on (on an error: without a restart,\n"
    "                     so the runtime reports it)\n"
    "  restart NAME|N     take a restart of the error the program is stopped on\n"
    "  dap                a Debug Adapter Protocol adapter on standard input and output,\n"
    "                     for editors: launch, stop on unhandled errors, the stack with\n"
    "                     its values, (restart NAME) in the debug console\n"
    "  tui                the watches, results and heap groups in the terminal,\n"
    "                     refreshed live (keys: r resets the statistics, q quits)\n"
    "  replay FILE [--json] [--step] [--speed X] [--web [PORT]]\n"
    "                     play a run that run --record kept: each event at its\n"
    "                     recorded time (divided by X; 0 does not wait) or one per\n"
    "                     Enter (--step), printed as text or as the recorded JSON\n"
    "                     lines; the views and (--web) the page show it as it was\n"
    "  reload [--wait] MODULE.vN.so\n"
    "                     load a new version of the program's code (a program run\n"
    "                     by dorv-resident); it is refused when it would change a\n"
    "                     global's size or a name's kind; --wait waits until the\n"
    "                     program has switched to it\n"
    "  help               this text\n"
    "\n"
    "options of the views (all but run, dap and replay):\n"
    "  --json             print JSON, one value per line\n"
    "  --follow, -f       print changes as they come, until the program ends\n"
    "  --interval MS      how often the program is read while following\n"
    "  --socket PATH      talk to the host at PATH (default: the one running host\n"
    "                     of this user, in $XDG_RUNTIME_DIR/dorv or /tmp/dorv-UID)\n";

}  // namespace
}  // namespace dorv::host

int main(int argc, char** argv) {
    using namespace dorv::host;
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0) {
        fputs(usage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string command = argv[1];
    const Args args(argv + 2, argv + argc);
    try {
        if (command == "run") return run_command(args);
        if (command == "watch") return watch_command(args);
        if (command == "results") return results_command(args);
        if (command == "heap") return heap_command(args);
        if (command == "status") return status_command(args);
        if (command == "dap") return dap_command(args);
        if (command == "stack") return stack_command(args);
        if (command == "pause") return pause_command(args);
        if (command == "continue") return continue_command(args);
        if (command == "restart") return restart_command(args);
        if (command == "replay") return replay_command(args);
        if (command == "tui") return tui_command(args);
        if (command == "reload") return reload_command(args);
    } catch (const std::exception& e) {
        say("%s", e.what());
        return 1;
    }
    say("unknown command %s (see dorv-host --help)", command.c_str());
    return 2;
}
