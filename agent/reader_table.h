// The runtime's reader functions and hook addresses, as the stub handed
// them to the library once at start; everything in the agent reads the
// program through rd().
#pragma once

#include "readers.h"

namespace dorv::agent {

// The program's reader functions, as the program handed them over.
const DorvAgentReaders& rd();
// Keeps the table; called once, before the agent's thread starts.
void keep_readers(const DorvAgentReaders& table);

}  // namespace dorv::agent
