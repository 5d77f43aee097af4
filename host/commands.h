// The subcommands of dorv-host; each lives in a file of its own, and the
// table in main.cpp reads their command lines into these options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dorv::host {

struct Options;      // run.h: run's options
struct ViewOptions;  // client.h: the command-line views' options

struct ReplayOptions {
    std::string file;
    std::string socket;
    bool json = false;
    bool step = false;
    bool strict = false;  // refuse a file with any bad line instead of skipping them
    double speed = 1.0;
    bool web = false;
    uint16_t web_port = 0;
};

int run_command(Options options);
int watch_command(const ViewOptions& options);
int results_command(const ViewOptions& options);
int heap_command(const ViewOptions& options);
int status_command(const ViewOptions& options);
int dap_command();
int stack_command(const ViewOptions& options);
int pause_command(const ViewOptions& options);
int continue_command(const ViewOptions& options);
int restart_command(const ViewOptions& options);
int replay_command(ReplayOptions options);
int tui_command(const ViewOptions& options);
int reload_command(const ViewOptions& options);

struct ProfileOptions {
    long seconds = 5;
    bool seconds_given = false;
    long rate_hz = 1000;
    bool folded = false;
    bool reset = false;
    std::string speedscope;  // a file to write, or empty
};
int profile_command(const ViewOptions& view, const ProfileOptions& options);

}  // namespace dorv::host
