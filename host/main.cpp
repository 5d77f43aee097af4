// dorv-host: runs a development build of a Dorv program and shows its live
// records. Every message of the host goes to standard error, so that the
// program's standard output passes through unchanged.
//
// The table below is the whole command line: each command's name, its line
// in `dorv-host --help`, its options (command_line.h reads them the same
// way for every command) and the entry point it calls.
#include <cstdio>
#include <cstring>

#include "cli/client.h"
#include "commands.h"
#include "common/command_line.h"
#include "common/say.h"
#include "server/run.h"
#include "server/web_server.h"

namespace dorv::host {

namespace {

using Words = std::vector<std::string>;

// An integer option's bounds, said in the words of the option.
CLI::Validator within(long low, long high, const std::string& what) {
    // The captures are copies because CLI11 keeps the validator and runs it during the parse,
    // after this function has returned. A non-empty text from it is the error the user sees; an
    // empty one accepts the value.
    return CLI::Validator(
        [low, high, what](std::string& text) -> std::string {
            char* end = nullptr;
            const long n = strtol(text.c_str(), &end, 10);
            // The whole text must be a number: with bounds 1 to 5000, "250" passes, "250ms" stops
            // at the m and is refused, and so is "0". A number too large for long comes back from
            // strtol as the largest long, which the upper bound refuses.
            if (text.empty() || *end != '\0' || n < low || n > high)
                return "takes " + what + " from " + std::to_string(low) + " to " +
                       std::to_string(high) + ", not " + text;
            return "";
        },
        "", "");
}

// A port for --web, given or (empty) a free one.
bool port_or_say(const char* command, bool given, const std::string& text, bool* web,
                 uint16_t* port) {
    *web = given;
    // True means the command can go on, not that the page was asked for; that is *web. With a bare
    // --web, *port keeps the value the caller's options began with.
    if (!given || text.empty()) return true;
    if (parse_port(text, port)) return true;
    fprintf(stderr,
            "dorv-host %s: --web takes a port from 1 to 65535, not %s (see dorv-host %s --help)\n",
            command, text.c_str(), command);
    return false;
}

void socket_option(cli::Command& c, std::string* socket, const char* what) {
    c.app().add_option("--socket", *socket, what)->type_name("PATH");
}

// The options every command-line view shares; `follows`: it can follow
// changes (--follow, --interval).
void view_options(cli::Command& c, ViewOptions* o, bool follows, bool json = true) {
    if (json) c.app().add_flag("--json", o->json, "print JSON, one value per line");
    // --interval goes with --follow: a command that answers once has no period to set, and CLI11
    // then refuses both options as unknown.
    if (follows) {
        c.app().add_flag("-f,--follow", o->follow,
                         "print changes as they come, until the program\nends");
        c.app()
            .add_option("--interval", o->interval_ms,
                        "how often the program is read while following")
            ->type_name("MS")
            ->check(within(1, 5000, "milliseconds"));
    }
    socket_option(c, &o->socket,
                  "talk to the host at PATH (default: the one running\n"
                  "host of this user, in $XDG_RUNTIME_DIR/dorv or\n"
                  "/tmp/dorv-UID)");
    c.app().footer(cli::view_statuses);
}

// Turns the words after the command's name into an Options and hands it to run_command. The checks
// on --profile, the program and --web come after the parse, and each ends with the usage status
// before anything is started.
int run(const Words& words) {
    cli::Command c("dorv-host run",
                   "Runs PROGRAM, a development build, under the host: its output passes through\n"
                   "unchanged, the host's own messages go to standard error, and the host exits\n"
                   "with the program's status. The views talk to the host while it runs.",
                   "[OPTIONS] [--] PROGRAM [ARGS...]", cli::Operands::command_line);
    Options o;
    std::string web_port;
    auto& app = c.app();
    app.add_flag("--break", o.break_on_errors,
                 "stop on an error no handler takes, show the stack\n"
                 "and ask on the terminal for a restart by name or\n"
                 "number");
    app.add_option("--record", o.record, "write every event to FILE as JSON lines")
        ->type_name("FILE");
    // An optional number is read as text, so that a bare --web can be told from one with a port:
    // the count says that the option was given, the text whether a port came with it.
    auto* web = c.add_optional_number("--web", &web_port,
                                      "serve the page on 127.0.0.1 (at PORT, or a free\n"
                                      "port) and print its address, the run's token in\n"
                                      "it, on standard error",
                                      "PORT");
    app.add_flag("--keep", o.keep,
                 "serve the views after the program ended, until\nSIGINT or SIGTERM");
    socket_option(c, &o.socket, "listen for views at PATH instead of the per-user\ndirectory");
    app.add_option("--watch", o.reload_dir,
                   "load each new version of the program's module\n"
                   "written to DIR (a program run as dorv-resident\n"
                   "DIR/NAME.vN.so)")
        ->type_name("DIR");
    std::string profile_rate;
    auto* profile = c.add_optional_number("--profile", &profile_rate,
                                          "sample the program's frames for the whole run\n"
                                          "(HZ a second, 1000 unless given), so that --record\n"
                                          "keeps the profile",
                                          "HZ");
    app.footer(std::string("The options end at PROGRAM, or at \"--\".\n\n") + cli::run_statuses);
    // parse returns a status when the command is to end here, and nothing when the fields above
    // are filled. The words from PROGRAM on are collected in o.program, so the program's own
    // options are not taken for the host's.
    if (auto status = c.parse(words, &o.program)) return *status;
    if (profile->count() > 0) {
        // The default comes first and a given rate replaces it: --profile alone samples at 1000, a
        // rate of 250 gives 250, and a rate of 5 is refused. Without the option profile_hz keeps
        // its initial value.
        o.profile_hz = 1000;
        if (!profile_rate.empty()) {
            char* end = nullptr;
            const long hz = strtol(profile_rate.c_str(), &end, 10);
            if (*end != '\0' || hz < 10 || hz > 10000) {
                fprintf(stderr,
                        "dorv-host run: --profile takes samples a second from 10 to 10000, not %s "
                        "(see dorv-host run --help)\n",
                        profile_rate.c_str());
                return cli::status_usage;
            }
            o.profile_hz = static_cast<int>(hz);
        }
    }
    if (o.program.empty()) {
        fprintf(stderr, "dorv-host run: no program given (see dorv-host run --help)\n");
        return cli::status_usage;
    }
    if (!port_or_say("run", web->count() > 0, web_port, &o.web, &o.web_port))
        return cli::status_usage;
    // A write to a socket or pipe whose reader has gone now fails with EPIPE, which the caller can
    // handle, instead of ending the host while the program still runs.
    signal(SIGPIPE, SIG_IGN);
    return run_command(std::move(o));
}

// Takes no options of its own: the program and its arguments come in the editor's launch request.
// Standard output belongs to the protocol here, so a stray print would break its framing.
int dap(const Words& words) {
    cli::Command c("dorv-host dap",
                   "A Debug Adapter Protocol adapter on standard input and output, for editors:\n"
                   "launch (\"program\", \"args\"), stop on unhandled errors, the stack with its\n"
                   "values, (restart NAME) in the debug console.",
                   "");
    c.app().footer(cli::run_statuses);
    if (auto status = c.parse(words, nullptr)) return *status;
    return dap_command();
}

int replay(const Words& words) {
    cli::Command c("dorv-host replay",
                   "Plays a run that run --record kept: each event at its recorded time, or one\n"
                   "per Enter (--step), printed as text or as the recorded JSON lines; the views\n"
                   "and (--web) the page show the run as it was.",
                   "[OPTIONS] FILE");
    ReplayOptions o;
    std::string web_port;
    auto& app = c.app();
    app.add_option("FILE", o.file, "a file written by dorv-host run --record")
        ->required()
        ->type_name("");
    app.add_flag("--json", o.json, "print each event as its recorded JSON line");
    app.add_flag("--step", o.step,
                 "play one event per line of standard input; its end ends the replay");
    app.add_flag("--strict", o.strict,
                 "refuse a file with any bad line (without it, bad lines are named and skipped)");
    app.add_option("--speed", o.speed, "divide the recorded times by X (0: do not wait)")
        ->type_name("X")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                char* end = nullptr;
                const double x = strtod(text.c_str(), &end);
                // strtod also reads "inf" and "nan", and nan compares false with both bounds, so
                // isfinite is what refuses it. With 2, an event recorded at 10 s plays at 5 s; 0
                // is allowed and means no waiting.
                if (text.empty() || *end != '\0' || !std::isfinite(x) || x < 0 || x > 1000)
                    return "takes a factor from 0 (no waiting) to 1000, not " + text;
                return "";
            },
            "", ""));
    auto* web = c.add_optional_number(
        "--web", &web_port, "serve the page on 127.0.0.1 (at PORT, or a free\nport)", "PORT");
    socket_option(c, &o.socket, "serve views at PATH instead of the per-user\ndirectory");
    app.footer(cli::view_statuses);
    if (auto status = c.parse(words, nullptr)) return *status;
    if (!port_or_say("replay", web->count() > 0, web_port, &o.web, &o.web_port))
        return cli::status_usage;
    signal(SIGPIPE, SIG_IGN);
    return replay_command(std::move(o));
}

// One request to the running host, so the shared options come without --follow. The module's path
// travels in o.operand, the same field restart uses for its own operand.
int reload(const Words& words) {
    cli::Command c("dorv-host reload",
                   "Loads a new version of the running program's code (a program run by\n"
                   "dorv-resident). The host refuses a version that would change a global's size\n"
                   "or a name's kind; the program switches to it at its next poll point.",
                   "[OPTIONS] MODULE.vN.so");
    ViewOptions o;
    c.app()
        .add_option("MODULE.vN.so", o.operand, "the version, its manifest beside it")
        ->required()
        ->type_name("");
    c.app().add_flag("--wait", o.wait, "wait until the program has switched to it (at most\n10 s)");
    view_options(c, &o, false);
    if (auto status = c.parse(words, nullptr)) return *status;
    return reload_command(o);
}

// A name and a number arrive in the same string and nothing here tells them apart, so "0" and a
// restart's name both go on to restart_command as written.
int restart(const Words& words) {
    cli::Command c("dorv-host restart",
                   "Takes a restart of the error the program is stopped on, by its name or its\n"
                   "number (0 is the innermost, as dorv-host stack lists them).",
                   "[OPTIONS] NAME|N");
    ViewOptions o;
    c.app().add_option("NAME|N", o.operand, "the restart")->required()->type_name("");
    view_options(c, &o, false);
    if (auto status = c.parse(words, nullptr)) return *status;
    return restart_command(o);
}

// A view with the shared options and, for some, one flag of its own.
int view(const Words& words, const char* name, const char* description, bool follows,
         int (*entry)(const ViewOptions&), const char* flag = nullptr,
         const char* flag_help = nullptr, bool ViewOptions::*field = nullptr) {
    cli::Command c(std::string("dorv-host ") + name, description, "[OPTIONS]");
    ViewOptions o;
    // field says which bool of ViewOptions the flag sets, so it must be given whenever flag is:
    // watch passes --reset with &ViewOptions::reset, and o.reset becomes true when the user types
    // it. Without a flag, field stays null and is not used.
    if (flag != nullptr) c.app().add_flag(flag, o.*field, flag_help);
    view_options(c, &o, follows);
    if (auto status = c.parse(words, nullptr)) return *status;
    return entry(o);
}

int watch(const Words& words) {
    return view(words, "watch",
                "Prints the program's watches: each entry's name and its value (a text, or\n"
                "the statistics line).",
                true, watch_command, "--reset", "restart every statistics watch first",
                &ViewOptions::reset);
}

int results(const Words& words) {
    return view(words, "results",
                "Prints the program's latest result, or those the host kept (--history).", true,
                results_command, "--history",
                "the results the host kept while someone followed\nthem", &ViewOptions::history);
}

int heap(const Words& words) {
    return view(words, "heap",
                "Prints the blocks of the program's allocation registry grouped by type.", true,
                heap_command, "--all", "the blocks that died too", &ViewOptions::all);
}

int status(const Words& words) {
    return view(words, "status", "Prints the program, the agent and the host.", true,
                status_command);
}

int stack(const Words& words) {
    return view(words, "stack",
                "Prints the stopped program's frames with their slots, the error and the\n"
                "restarts (a running program: pause to see the stack).",
                false, stack_command);
}

int pause(const Words& words) {
    return view(words, "pause", "Stops the program at its next poll point.", false, pause_command);
}

// The underscore is there because continue is a C++ keyword; the table gives the command its plain
// name.
int continue_(const Words& words) {
    return view(words, "continue",
                "Lets a stopped program go on (on an error: without a restart, so that the\n"
                "runtime reports it).",
                false, continue_command);
}

int tui(const Words& words) {
    cli::Command c("dorv-host tui",
                   "The watches, results and heap groups in the terminal, refreshed live (keys: r\n"
                   "resets the statistics, p shows the top functions while it samples the\n"
                   "program, x resets the profile, q quits).",
                   "[OPTIONS]");
    ViewOptions o;
    c.app()
        .add_option("--interval", o.interval_ms, "how often the program is read")
        ->type_name("MS")
        ->check(within(1, 5000, "milliseconds"));
    // view_options would offer --interval only along with --follow, and this view always
    // refreshes, so the option is added above and both switches are off here; --socket and the
    // footer remain.
    view_options(c, &o, false, false);
    if (auto status = c.parse(words, nullptr)) return *status;
    return tui_command(o);
}

int profile(const Words& words) {
    cli::Command c("dorv-host profile",
                   "Samples the running program's frames for N seconds without stopping it and\n"
                   "prints each function's self share (samples in which it was the innermost\n"
                   "frame) and total share (samples in which it was on the stack). Once the\n"
                   "program has ended, or with --seconds 0, prints what the host kept since the\n"
                   "run started or was reset.",
                   "[OPTIONS]");
    ViewOptions o;
    ProfileOptions p;
    auto& app = c.app();
    auto* seconds =
        app.add_option("--seconds", p.seconds, "how long to sample (5; 0: what the host kept)")
            ->type_name("N")
            ->check(within(0, 86400, "whole seconds"));
    // The bounds are those run checks by hand for --profile, so a change to one belongs in the
    // other.
    app.add_option("--rate", p.rate_hz, "samples a second (1000)")
        ->type_name("HZ")
        ->check(within(10, 10000, "samples a second"));
    app.add_flag("--folded", p.folded, "print folded stacks (outer;inner;leaf COUNT lines)");
    app.add_option("--speedscope", p.speedscope, "write the profile to FILE in speedscope's format")
        ->type_name("FILE");
    app.add_flag("--reset", p.reset, "empty the host's profile first (alone: only that)");
    view_options(c, &o, false);
    if (auto status = c.parse(words, nullptr)) return *status;
    // p.seconds alone cannot say whether --seconds was typed, since the default and the same
    // number typed out look alike; the count can. It is only known after the parse.
    p.seconds_given = seconds->count() > 0;
    return profile_command(o, p);
}

// One row ties a command's name to its help and its function. go gets the words after the name and
// returns the process's exit status; the strings are literals, so the pointers hold for the whole
// run.
struct CommandEntry {
    const char* name;
    const char* synopsis;  // after the name, in dorv-host --help
    const char* summary;
    int (*go)(const Words& words);
};

// Both the lookup and the command list in the help walk this table in order, so a new command
// needs one row here. One that takes the shared view options also belongs in the hand-written list
// in usage().
const CommandEntry commands[] = {
    {"run", "[OPTIONS] [--] PROGRAM [ARGS...]", "run a development build under the host", run},
    {"watch", "[--reset] [VIEW OPTIONS]", "the program's watches", watch},
    {"results", "[--history] [VIEW OPTIONS]", "the latest result, or those the host kept", results},
    {"heap", "[--all] [VIEW OPTIONS]", "registry blocks grouped by type", heap},
    {"status", "[VIEW OPTIONS]", "the program, the agent and the host", status},
    {"stack", "[VIEW OPTIONS]", "a stopped program's frames, its error and restarts", stack},
    {"pause", "[VIEW OPTIONS]", "stop the program at its next poll point", pause},
    {"continue", "[VIEW OPTIONS]", "let a stopped program go on", continue_},
    {"restart", "[VIEW OPTIONS] NAME|N", "take a restart of the error the program is stopped on",
     restart},
    {"reload", "[--wait] [VIEW OPTIONS] MODULE.vN.so", "load a new version of the program's code",
     reload},
    {"tui", "[--interval MS] [--socket PATH]", "the terminal view", tui},
    {"profile", "[--seconds N] [--rate HZ] [--folded] [--speedscope FILE] [--reset] [VIEW OPTIONS]",
     "the functions the running program spends its time in", profile},
    {"replay", "[OPTIONS] FILE", "play a run that run --record kept", replay},
    {"dap", "", "a Debug Adapter Protocol adapter on standard input and output", dap},
};

// Matches the whole name only, so "stat" finds nothing, and returns a pointer into the static
// table, or null when no row has the name; main must test it before the call.
const CommandEntry* find_command(const std::string& name) {
    for (const CommandEntry& c : commands)
        if (name == c.name) return &c;
    return nullptr;
}

std::string usage() {
    std::string text =
        "usage: dorv-host COMMAND [OPTIONS] [ARGS...]\n"
        "       dorv-host --help | --version\n"
        "\n"
        "Runs a development build of a Dorv program and shows its live records.\n"
        "\n"
        "commands:\n";
    for (const CommandEntry& c : commands) {
        // An empty synopsis adds no space, so dap gives "  dap" while replay gives "  replay
        // [OPTIONS] FILE"; the summary follows on its own line, six spaces in.
        std::string line = std::string("  ") + c.name + (c.synopsis[0] ? " " : "") + c.synopsis;
        text += line + "\n      " + c.summary + "\n";
    }
    // The commands named here are those that call view_options with --json left on, and the four
    // after --follow those that pass follows as true. tui is left out, as it takes only --interval
    // and --socket.
    text +=
        "\n"
        "view options (watch, results, heap, status, stack, pause, continue, restart,\n"
        "reload, profile):\n"
        "  --json             print JSON, one value per line\n"
        "  -f, --follow       print changes as they come (watch, results, heap, status)\n"
        "  --interval MS      how often the program is read while following\n"
        "  --socket PATH      talk to the host at PATH (default: the one running host of\n"
        "                     this user, in $XDG_RUNTIME_DIR/dorv or /tmp/dorv-UID)\n"
        "\n"
        "dorv-host COMMAND --help (or dorv-host help COMMAND) tells more of each.\n"
        "\n"
        "environment:\n"
        "  XDG_RUNTIME_DIR     the hosts' sockets are in its dorv/ (else /tmp/dorv-UID)\n"
        "  DORV_DEV_SOCK       set by run for the program: where its agent connects\n"
        "  DORV_AGENT_LIBRARY  the agent's library a development build loads instead of\n"
        "                      the one of the package it was linked against\n"
        "\n";
    // run and dap pass the program's status through, so a program ended by signal 9 gives 128 + 9
    // = 137.
    text +=
        "exit status of run and dap: the program's own (128 + N when signal N ended\n"
        "it), or one of the host's:\n"
        "  2    the command line is wrong (the message on standard error says how)\n"
        "  125  the host could not do its own part (its directory or sockets, the\n"
        "       record file, the page)\n"
        "  127  the program could not be started\n"
        "exit status of the views and replay:\n"
        "  0    done\n"
        "  1    no host answered, or it refused the request (the message says why)\n"
        "  2    the command line is wrong\n";
    return text;
}

}  // namespace
}  // namespace dorv::host

// Picks the command by its first word and passes it the rest. Help and version are answered here,
// before the table is searched; other words go through find_command, and a standard exception from
// a command ends as a message and a failure status.
int main(int argc, char** argv) {
    using namespace dorv::host;
    namespace cli = dorv::cli;
    // Nothing was asked for, so the usage is an error message: standard error and the usage
    // status. Asked for with --help, the same text goes to standard output with the ok status, so
    // it can be piped.
    if (argc < 2) {
        fputs(usage().c_str(), stderr);
        return cli::status_usage;
    }
    const std::string first = argv[1];
    // argc is at least 2 here, so argv + 2 is at most the end of the arguments, and a command
    // alone gives an empty list.
    Words words(argv + 2, argv + argc);
    if (first == "--help" || first == "-h" || (first == "help" && words.empty())) {
        fputs(usage().c_str(), stdout);
        return cli::status_ok;
    }
    if (first == "--version") {
        printf("%s\n", cli::version_line("dorv-host").c_str());
        return cli::status_ok;
    }
    std::string name = first;
    if (first == "help") {  // help COMMAND: that command's --help
        // words is not empty, as help alone was answered above. The name is copied out before the
        // list is replaced, and words after it are dropped: "help run --keep" becomes "run
        // --help".
        name = words.front();
        words = {"--help"};
    }
    const CommandEntry* command = find_command(name);
    if (command == nullptr) {
        // An option in the first place, as in "dorv-host --json watch", is a likely slip of order,
        // so it gets a message of its own instead of "unknown command".
        if (name.starts_with("-"))
            say("unknown option %s: the options follow the command (see dorv-host --help)",
                name.c_str());
        else say("unknown command %s (see dorv-host --help)", name.c_str());
        return cli::status_usage;
    }
    try {
        return command->go(words);
    } catch (const std::exception& e) {
        say("%s", e.what());
        return cli::status_host_failed;
    }
}
