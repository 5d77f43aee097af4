/* What dorv-resident offers the agent's library for code reload. The
 * resident exports one table, dorv_loader_ops, which the library finds by
 * name in the program (dlsym) when a host asks about code: a program that
 * is not the resident has none, and the library then refuses to load code.
 * The library reaches the loader only through this table, as it reaches the
 * runtime only through its reader table. */
#ifndef DORV_AGENT_LOADER_OPS_H
#define DORV_AGENT_LOADER_OPS_H

#include <dorv/types.h>

DORV_BEGIN_DECLS

/* One loaded version; the texts stay valid until the process ends. */
typedef struct DorvVersionInfo {
    const char* path;     /* absolute, as loaded */
    const char* module;   /* NAME of NAME.vN.so */
    uint64_t number;      /* N */
    const char* manifest; /* the manifest's text, NUL-terminated */
    int32_t running;      /* 1 for the version the program thread runs */
} DorvVersionInfo;

typedef struct DorvLoaderOps {
    uint32_t size; /* sizeof (DorvLoaderOps), checked by the library */
    /* Loads the version at path and makes it wait for the program thread,
     * on the calling thread (the agent's). Returns its index, with *again
     * 1 when it is an earlier version switched back to; or -1 with the
     * reason in why (NUL-terminated, cut to why_cap). */
    int64_t (*load)(const char* path, char* why, uint64_t why_cap, int32_t* again) DORV_NOEXCEPT;
    /* The number of versions loaded, and version index (0 is the first). */
    int64_t (*version_count)(void) DORV_NOEXCEPT;
    int32_t (*version_info)(int64_t index, DorvVersionInfo* out) DORV_NOEXCEPT;
    /* How many times the program thread has switched code. */
    uint64_t (*switches)(void) DORV_NOEXCEPT;
    /* The names in use in the program's name table, and its capacity. */
    int64_t (*names_used)(void) DORV_NOEXCEPT;
    int64_t names_cap;
    /* The handler of the poll bit DORV_DEV_POLL_RELOAD, for the program
     * thread: the library registers it with its poll hook. */
    void (*code_waiting)(void) DORV_NOEXCEPT;
} DorvLoaderOps;

DORV_END_DECLS

#endif
