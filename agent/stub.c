/* The part of the agent that a development build links whole: before main
 * it reads DORV_DEV_SOCK, and with the variable unset or empty it returns
 * and nothing else happens. With it set, it loads the agent's library
 * (libdorv_agent.so) and hands it the reader table. Keeping the agent out
 * of the program keeps a development build's start-up as cheap as a plain
 * build's: the C++ runtime and everything the agent uses are loaded only
 * for a host.
 *
 * The library is looked for, in this order, and nowhere else (never on
 * LD_LIBRARY_PATH or in the system's directories):
 *   1. DORV_AGENT_LIBRARY, when set and not empty: that file only. It
 *      lets a development build load another agent (a moved package, a
 *      build of one's own); a set-user-ID program ignores it.
 *   2. DIR/libdorv_agent.so for each directory of the program's run path
 *      (DT_RUNPATH, as the dynamic linker expanded it): dorv_dev_build()
 *      and dorv-dev.pc put there the library directory of the package the
 *      program was linked against, and this repository's build its own.
 *   3. $ORIGIN/../LIBDIR/libdorv_agent.so: beside a program installed in
 *      the package's prefix.
 * No path is compiled in, so the installed package can be moved. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <dorv/condition.h>
#include <dorv/dev_cells.h>
#include <dorv/dev_frames.h>
#include <dorv/dev_poll.h>
#include <dorv/dev_reg.h>
#include <dorv/dev_result.h>
#include <dorv/dev_watch.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "agent.h"
#include "readers.h"

static const DorvAgentReaders readers = {
    sizeof(DorvAgentReaders), dorv_dev_watch_enable,     dorv_dev_watch_enabled,
    dorv_dev_watch_count,     dorv_dev_watch_overflowed, dorv_dev_watch_reset,
    dorv_dev_watch_read,      dorv_dev_watch_read_stats, dorv_dev_result_read,
    dorv_dev_reg_enable,      dorv_dev_reg_enabled,      dorv_dev_reg_overflowed,
    dorv_dev_reg_count,       dorv_dev_reg_by_type,      &dorv_exit_hook,
    &dorv_trap_hook,          &dorv_dev_poll_pending,    &dorv_dev_poll_hook,
    &dorv_break_hook,         dorv_dev_frame_count,      dorv_dev_frame_at,
    dorv_dev_frame_name,      dorv_dev_frame_loc,        dorv_dev_frame_nslots,
    dorv_dev_frame_slotsig,   dorv_dev_frame_refsig,     dorv_dev_frame_slot,
    dorv_restart_count,       dorv_restart_name,         dorv_restart_frame,
    dorv_restart_take,        dorv_break_resume,         dorv_dev_reg_at,
    dorv_dev_reg_words,       dorv_condition_words,      dorv_dev_names_used,
    dorv_dev_name_at,         dorv_dev_name_data,        &dorv_frame_head,
};

#ifdef DORV_AGENT_LINKED_IN
/* The agent itself is in this archive (the fuzz build). */
int dorv_agent_impl_start(const DorvAgentReaders* table, const char* path);
void dorv_agent_impl_stop(void);

int dorv_agent_start(const char* path) {
    if (path == NULL || path[0] == '\0') return 0;
    return dorv_agent_impl_start(&readers, path);
}

void dorv_agent_stop(void) { dorv_agent_impl_stop(); }
#else
static void* library;

static const char agent_file[] = "libdorv_agent.so";

/* place with a leading $ORIGIN (or ${ORIGIN}) replaced by the program's
 * directory, into out. dlopen would expand it itself, but relative to the
 * object that calls it, and a sanitizer that intercepts dlopen calls it
 * from its own runtime library. False when it does not fit. */
static int expand_origin(const char* place, char* out, size_t out_size) {
    const char* rest = NULL;
    if (strncmp(place, "$ORIGIN", 7) == 0) rest = place + 7;
    if (strncmp(place, "${ORIGIN}", 9) == 0) rest = place + 9;
    if (rest == NULL) return snprintf(out, out_size, "%s", place) < (int)out_size;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 0;
    self[n] = '\0';
    char* slash = strrchr(self, '/');
    if (slash == NULL) return 0;
    *slash = '\0';
    return snprintf(out, out_size, "%s%s", self, rest) < (int)out_size;
}

/* dlopen's answer for one place; the first refusal is kept for the message. */
static void* try_place(const char* place, char* why, size_t why_size) {
    char expanded[4096];
    if (!expand_origin(place, expanded, sizeof expanded)) {
        if (why[0] == '\0') snprintf(why, why_size, "%s: the path is too long", place);
        return NULL;
    }
    void* handle = dlopen(expanded, RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL && why[0] == '\0') snprintf(why, why_size, "%s", dlerror());
    return handle;
}

/* The program's own run path: DT_RUNPATH (else DT_RPATH) of its dynamic
 * section, as the link wrote it; $ORIGIN in a place is expanded here. */
static const char* program_run_path(void) {
    extern ElfW(Dyn) _DYNAMIC[] __attribute__((weak));
    if (_DYNAMIC == NULL) return NULL;
    uintptr_t strtab = 0;
    long runpath = -1, rpath = -1;
    for (const ElfW(Dyn)* d = _DYNAMIC; d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
        if (d->d_tag == DT_RUNPATH) runpath = (long)d->d_un.d_val;
        if (d->d_tag == DT_RPATH) rpath = (long)d->d_un.d_val;
    }
    const long at = runpath >= 0 ? runpath : rpath;
    if (strtab == 0 || at < 0) return NULL;
    /* The dynamic linker rebases DT_STRTAB in place in a position-
     * independent program on this platform; an unrebased one is smaller
     * than the load address. */
    struct link_map* map = NULL;
    void* self = dlopen(NULL, RTLD_NOW);
    if (self != NULL && dlinfo(self, RTLD_DI_LINKMAP, &map) == 0 && map != NULL &&
        strtab < map->l_addr)
        strtab += map->l_addr;
    return (const char*)strtab + at;
}

/* DIR/libdorv_agent.so for each directory of the program's run path. */
static void* try_run_path(char* why, size_t why_size) {
    const char* run_path = program_run_path();
    if (run_path == NULL) return NULL;
    for (const char* dir = run_path; *dir != '\0';) {
        const size_t len = strcspn(dir, ":");
        char place[4096];
        if (len > 0 && len + sizeof agent_file + 1 < sizeof place) {
            snprintf(place, sizeof place, "%.*s/%s", (int)len, dir, agent_file);
            void* handle = try_place(place, why, why_size);
            if (handle != NULL) return handle;
        }
        dir += len;
        if (*dir == ':') ++dir;
    }
    return NULL;
}

static void* load_library(void) {
    char why[512] = "";
    const char* chosen = secure_getenv("DORV_AGENT_LIBRARY");
    if (chosen != NULL && chosen[0] != '\0') {
        void* handle = try_place(chosen, why, sizeof why);
        if (handle == NULL)
            fprintf(
                stderr,
                "dorv_agent: cannot load the agent DORV_AGENT_LIBRARY names (%s); the program runs "
                "without a host\n",
                why);
        return handle;
    }
    void* handle = try_run_path(why, sizeof why);
    if (handle == NULL)
        handle = try_place("$ORIGIN/../" DORV_AGENT_LIBDIR "/libdorv_agent.so", why, sizeof why);
    if (handle == NULL)
        fprintf(
            stderr,
            "dorv_agent: cannot load the agent: no %s in the program's run path or in "
            "$ORIGIN/../%s "
            "(%s); link it with dorv_dev_build() or dorv-dev.pc, or set DORV_AGENT_LIBRARY to the "
            "file; the program runs without a host\n",
            agent_file, DORV_AGENT_LIBDIR, why);
    return handle;
}

int dorv_agent_start(const char* path) {
    if (path == NULL || path[0] == '\0') return 0;
    if (library == NULL) library = load_library();
    if (library == NULL) return 0;
    DorvAgentStartFn start = (DorvAgentStartFn)dlsym(library, "dorv_agent_impl_start");
    return start != NULL ? start(&readers, path) : 0;
}

void dorv_agent_stop(void) {
    if (library == NULL) return;
    DorvAgentStopFn stop = (DorvAgentStopFn)dlsym(library, "dorv_agent_impl_stop");
    if (stop != NULL) stop();
}
#endif

__attribute__((constructor)) static void start_from_environment(void) {
    const char* path = getenv("DORV_DEV_SOCK");
    if (path == NULL || path[0] == '\0') return;
    dorv_agent_start(path);
}
