/*
 * Asks the kernel which process and user connected a Unix socket, answering known = false on
 * failure.
 */
#include "server/peer.h"

#include <sys/socket.h>

namespace dorv::host {

Peer peer_of(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return {};
    return {true, cred.pid, cred.uid};
}

}  // namespace dorv::host
