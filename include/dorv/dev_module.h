/** @file
 * The shape of a loadable module: a program's compiled code built as a
 * shared object that dorv-resident loads, one file per version
 * (NAME.vN.so, N a decimal number), so that new versions replace the code
 * while the program runs.
 *
 * A version exports three symbols. "dorv.main" is the main routine, as in
 * a program, int32_t (RestartNode** slot). "dorv.module-init" (optional)
 * is void (void): it runs on the program thread before each run of
 * dorv.main and asks for the version's cells and globals by name, which
 * gives it the storage and values the earlier versions left. "dorv.manifest"
 * is the version's manifest, NUL-terminated text in the section
 * .dorv.manifest:
 *
 *     dorv-manifest 2
 *     module NAME          the module this is a version of
 *     global SIZE NAME     one line for each global, SIZE in bytes
 *     cell NAME            one line for each cell
 *
 * The build copies that section beside the module as NAME.vN.manifest and
 * adds a last line with the object's size and SHA-256
 * (cmake/DorvModuleManifest.cmake); that file is what the development host
 * checks a new version by: it loads only an object that matches it and
 * names the module its file name says, and refuses one that changes a
 * global's size or a name's kind. Link modules with
 * -z now. Loops call dorv_dev_poll() at their heads and test the transfer
 * slot after it: the switch to a new version leaves the old code through
 * the loader's restart "reload", and the loader then runs the new version's
 * init and main. State that must outlive a version lives in cells and
 * globals. */
#ifndef DORV_DEV_MODULE_H
#define DORV_DEV_MODULE_H

#include "types.h"

/** Defines the version's manifest from a string literal. */
#define DORV_MODULE_MANIFEST(text)                                          \
    __attribute__((used, visibility("default"), section(".dorv.manifest"))) \
    const char dorv_module_manifest[sizeof(text)] DORV_LINK_NAME("dorv.manifest") = text

/** Opens the definition of the version's init. */
#define DORV_MODULE_INIT                                               \
    __attribute__((visibility("default"))) void dorv_module_init(void) \
        DORV_LINK_NAME("dorv.module-init");                            \
    void dorv_module_init(void)

/** Opens the definition of the version's main routine, its transfer slot
 *  named slot. */
#define DORV_MODULE_MAIN(slot)                                                          \
    __attribute__((visibility("default"))) int32_t dorv_module_main(RestartNode** slot) \
        DORV_LINK_NAME("dorv.main");                                                    \
    int32_t dorv_module_main(RestartNode** slot)

#endif
