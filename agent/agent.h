/* The agent: the in-process side of the development host. A development
 * build links it whole; it starts by itself before main when DORV_DEV_SOCK
 * names a socket, and does nothing at all when the variable is unset or
 * empty. Tests and benchmarks may start and stop it by hand. */
#ifndef DORV_AGENT_H
#define DORV_AGENT_H

#include <dorv/export.h>

DORV_BEGIN_DECLS

/* Enables watching and the registry, installs the exit and trap hooks and
 * starts the agent's thread, which connects to the socket at path. Returns
 * 1 when the thread was started, 0 when an agent is already running or the
 * path is null or empty. */
int dorv_agent_start(const char* path) DORV_NOEXCEPT;
/* Closes the connection and joins the thread; the hooks become no-ops. */
void dorv_agent_stop(void) DORV_NOEXCEPT;

DORV_END_DECLS

#endif
