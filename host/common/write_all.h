// Writing a whole buffer to a descriptor that may be a pipe or a terminal.
#pragma once

#include <string_view>

namespace dorv::host {

// Writes all of bytes to fd, going on after interruptions and short writes;
// stops at the first other failure (a reader that went away), so what was
// not written is dropped, never held. True when all of it was written.
bool write_all(int fd, std::string_view bytes);

}  // namespace dorv::host
