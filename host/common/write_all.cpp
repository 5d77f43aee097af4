/*
 * Repeats write() until the view is empty, removing what was written each time and treating a zero
 * return as failure.
 */
#include "common/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace dorv::host {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(w));
    }
    return true;
}

}  // namespace dorv::host
