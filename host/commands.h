// The subcommands of dorv-host; each lives in a file of its own.
#pragma once

#include <string>
#include <vector>

namespace dorv::host {

using Args = std::vector<std::string>;

int run_command(const Args& args);
int watch_command(const Args& args);
int results_command(const Args& args);
int heap_command(const Args& args);
int status_command(const Args& args);
int dap_command(const Args& args);
int stack_command(const Args& args);
int pause_command(const Args& args);
int continue_command(const Args& args);
int restart_command(const Args& args);
int replay_command(const Args& args);
int tui_command(const Args& args);
int reload_command(const Args& args);

}  // namespace dorv::host
