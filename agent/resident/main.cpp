// dorv-resident: the resident part of a reloadable program. It holds the
// runtime (every entry point, exported for the modules), the agent and the
// loader, and runs the module version named on its command line:
//
//   dorv-resident MODULE.vN.so ARGS...
//
// The module sees the whole command line through the argument vector.
#include <dorv/process.h>

#include <cstdio>

#include "loader.h"

int main(int argc, char** argv) {
    dorv_rt_init(argc, argv);
    if (argc < 2) {
        fputs("usage: dorv-resident MODULE.vN.so ARGS...\n", stderr);
        return 2;
    }
    dorv_exit(dorv_loader_run(argv[1]));
}
