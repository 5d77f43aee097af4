// The loader of the resident program: a program's compiled code built as
// shared objects, one file per version (NAME.vN.so), run on the program
// thread while the runtime, its records and the agent stay resident.
//
// A module version exports
//   dorv.main         int32_t (RestartNode** slot), the program's main routine
//   dorv.module-init  void (void), optional: asks for its cells and globals
//   dorv.manifest     its manifest, NUL-terminated text (manifest.h)
// and calls the runtime, which the resident exports, for everything else.
//
// A new version is loaded on the agent's thread (dlopen, every symbol
// bound at once) and waits. At the next poll point the program thread
// takes the loader's restart "reload", whose frame is the loader's own:
// the old code returns frame by frame as for any transfer, and the loader
// runs the new version's init and then its main. Old versions stay mapped,
// since names, descriptors and type names the runtime holds may point into
// them. Each is loaded from a sealed in-memory copy of its file, so that a
// file rewritten in place cannot change code that runs. Choosing "reload"
// from the break loop runs the newest version's main again.
#pragma once

#include <dorv/types.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "manifest.h"

extern "C" {
// Runs the module version at path as the program and returns once its main
// returns; a version that cannot be loaded is said on stderr and gives 127.
// Call on the program thread, after dorv_rt_init.
__attribute__((visibility("default"))) int32_t dorv_loader_run(const char* path) noexcept;
}

namespace dorv::agent {

struct Version {
    std::string path;  // absolute, as loaded
    std::string module;
    uint64_t number = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t bytes = 0;
    timespec mtime{};
    int copy_fd = -1;  // the sealed private copy the object was loaded from
    void* handle = nullptr;
    void (*init)() = nullptr;
    int32_t (*main)(RestartNode** slot) = nullptr;
    std::string manifest_text;
    manifest::Manifest manifest;
};

struct LoadAnswer {
    const Version* version = nullptr;  // null when refused
    std::string error;
    bool again = false;  // a version loaded before, unchanged: switched back to
};

// True in the resident program, once its first version runs.
bool loader_running();
// Loads the version at path (absolute) and makes it wait for the program
// thread, refusing before harm: a file that is missing, not named
// NAME.vN.so of the running module, rewritten since it was loaded, without
// a readable manifest of this format beside it, in conflict with a name the
// program holds or a version loaded before, not a loadable object, without
// dorv.main, or carrying another manifest than the one beside it. Agent's
// thread.
LoadAnswer load_version(const std::string& path);
// Every version loaded, oldest first, and the one running.
std::vector<const Version*> versions();
const Version* running_version();
// How many times the program thread has switched code.
uint64_t switch_count();

}  // namespace dorv::agent
