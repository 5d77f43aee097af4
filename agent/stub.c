/* The part of the agent that a development build links whole: before main
 * it reads DORV_DEV_SOCK, and with the variable unset or empty it returns
 * and nothing else happens. With it set, it loads the agent's library
 * (libdorv_agent.so) and hands it the reader table. The library is looked
 * for beside an installed program first ($ORIGIN/../lib), then where this
 * build made it, then where it was to be installed; never on a search
 * path. Keeping the agent out of the program keeps a development build's
 * start-up as cheap as a plain build's: the C++ runtime and everything the
 * agent uses are loaded only for a host. */
#include <dlfcn.h>
#include <dorv/condition.h>
#include <dorv/dev_cells.h>
#include <dorv/dev_frames.h>
#include <dorv/dev_poll.h>
#include <dorv/dev_reg.h>
#include <dorv/dev_result.h>
#include <dorv/dev_watch.h>
#include <stdio.h>
#include <stdlib.h>

#include "agent.h"
#include "readers.h"

static const DorvAgentReaders readers = {
    sizeof(DorvAgentReaders),
    dorv_dev_watch_enable,
    dorv_dev_watch_enabled,
    dorv_dev_watch_count,
    dorv_dev_watch_overflowed,
    dorv_dev_watch_reset,
    dorv_dev_watch_read,
    dorv_dev_watch_read_stats,
    dorv_dev_result_read,
    dorv_dev_reg_enable,
    dorv_dev_reg_enabled,
    dorv_dev_reg_overflowed,
    dorv_dev_reg_count,
    dorv_dev_reg_by_type,
    &dorv_exit_hook,
    &dorv_trap_hook,
    &dorv_dev_poll_pending,
    &dorv_dev_poll_hook,
    &dorv_break_hook,
    dorv_dev_frame_count,
    dorv_dev_frame_at,
    dorv_dev_frame_name,
    dorv_dev_frame_loc,
    dorv_dev_frame_nslots,
    dorv_dev_frame_slotsig,
    dorv_dev_frame_refsig,
    dorv_dev_frame_slot,
    dorv_restart_count,
    dorv_restart_name,
    dorv_restart_frame,
    dorv_restart_take,
    dorv_break_resume,
    dorv_dev_reg_at,
    dorv_dev_reg_words,
    dorv_condition_words,
    dorv_dev_names_used,
    dorv_dev_name_at,
    dorv_dev_name_data,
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

static void* load_library(void) {
    static const char* const places[] = {"$ORIGIN/../" DORV_AGENT_LIBDIR "/libdorv_agent.so", DORV_AGENT_BUILT,
                                         DORV_AGENT_INSTALLED};
    const char* why = "";
    for (size_t i = 0; i < sizeof places / sizeof places[0]; ++i) {
        void* handle = dlopen(places[i], RTLD_NOW | RTLD_LOCAL);
        if (handle != NULL) return handle;
        if (i == 1) why = dlerror();
    }
    fprintf(stderr, "dorv_agent: cannot load the agent (%s); the program runs without a host\n", why);
    return NULL;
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
