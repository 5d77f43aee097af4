// Where hosts are found: a per-user directory ($XDG_RUNTIME_DIR/dorv, or
// /tmp/dorv-UID when that is unset), made with mode 0700 and used only when
// it is a real directory owned by this user that nobody else can enter.
// Each running host listens there on host-PID.sock for its views; the
// socket to the program lives in a fresh mode-0700 directory of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace dorv::host {

// The directory, made when missing; empty with *error set when it is unsafe.
std::string user_dir(std::string* error);
// True when path is a directory owned by this user with no access for others.
bool private_dir(const std::string& path, std::string* error);
std::string host_socket_path(const std::string& dir, pid_t pid);
// Sockets of hosts that answer; stale ones left by a host that died are removed.
std::vector<std::string> running_hosts(const std::string& dir);
// The one running host, or empty with *error saying why (none, several).
std::string find_host(std::string* error);

}  // namespace dorv::host
