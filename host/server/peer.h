// Who is at the other end of a Unix socket, as the kernel recorded it at
// connect: the host serves only its own user's views and program.
#pragma once

#include <sys/types.h>

namespace dorv::host {

struct Peer {
    bool known = false;
    pid_t pid = 0;
    uid_t uid = 0;
};
Peer peer_of(int fd);

}  // namespace dorv::host
