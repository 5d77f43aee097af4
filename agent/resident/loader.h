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
// bound at once), through the table in loader_ops.h, and waits. At the next
// poll point the program thread takes the loader's restart "reload", whose
// frame is the loader's own: the old code returns frame by frame as for any
// transfer, and the loader runs the new version's init and then its main.
// Old versions stay mapped, since names, descriptors and type names the
// runtime holds may point into them. Each is loaded from a sealed
// in-memory copy of its file, so that a file rewritten in place cannot
// change code that runs. Choosing "reload" from the break loop runs the
// newest version's main again.
#pragma once

#include <cstdint>

// Runs the module version at path as the program and returns once its main
// returns; a version that cannot be loaded is said on stderr and gives 127.
// Call on the program thread, after dorv_rt_init.
int32_t dorv_loader_run(const char* path) noexcept;
