// dorv-resident: the resident part of a reloadable program. It holds the
// runtime (every entry point, exported for the modules), the agent and the
// loader, and runs the module version named on its command line:
//
//   dorv-resident [--help | --version] [--] MODULE.vN.so [ARGS...]
//
// The options end at the module: everything after it is the module's own.
// The module sees its command line through the argument vector as
// dorv-resident MODULE.vN.so ARGS..., the module as argument 1.
#include <dorv/process.h>

#include <cstdio>

#include "host/common/command_line.h"
#include "loader.h"

int main(int argc, char** argv) {
    namespace cli = dorv::cli;
    cli::Command command(
        "dorv-resident",
        "Runs a module version of a reloadable Dorv program: a shared object built\n"
        "from the program's code with its manifest NAME.vN.manifest beside it. The\n"
        "runtime, its records and the development agent stay resident, so that under\n"
        "dorv-host run a new version (dorv-host reload) takes over at the next poll\n"
        "point with the cells and globals as they are.",
        "[OPTIONS] [--] MODULE.vN.so [ARGS...]", cli::Operands::command_line);
    bool version = false;
    command.app().add_flag("--version", version, "print the version and exit");
    command.app().footer(
        "The options end at MODULE.vN.so, or at \"--\"; the words after it are the\n"
        "module's.\n"
        "\n"
        "exit status:\n"
        "  the module's own status (as its main returns it, or as it ends the process)\n"
        "  2    the command line is wrong (the message on standard error says how)\n"
        "  127  the module version could not be loaded (the message says why)\n"
        "\n"
        "environment:\n"
        "  DORV_DEV_SOCK       set by dorv-host run: where the agent connects (unset:\n"
        "                      the module runs with no host)\n"
        "  DORV_AGENT_LIBRARY  the agent's library to load instead of the one installed\n"
        "                      beside dorv-resident\n");
    std::vector<std::string> module_line;
    if (auto status = command.parse(std::vector<std::string>(argv + 1, argv + argc), &module_line))
        return *status;
    if (version) {
        printf("%s\n", cli::version_line("dorv-resident").c_str());
        return cli::status_ok;
    }
    if (module_line.empty()) {
        fprintf(stderr, "dorv-resident: no module given (see dorv-resident --help)\n");
        return cli::status_usage;
    }
    // The program's argument vector: argv[0], then the module and its words.
    std::vector<char*> program_argv{argv[0]};
    for (int i = argc - static_cast<int>(module_line.size()); i < argc; ++i)
        program_argv.push_back(argv[i]);
    program_argv.push_back(nullptr);
    dorv_rt_init(static_cast<int>(program_argv.size()) - 1, program_argv.data());
    dorv_exit(dorv_loader_run(program_argv[1]));
}
