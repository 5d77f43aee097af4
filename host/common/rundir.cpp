// The per-user directory and finding the running hosts in it.
#include "common/rundir.h"

#include <dirent.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dorv::host {

bool private_dir(const std::string& path, std::string* error) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link planted under this name fails the directory
    // check below instead of leading elsewhere.
    if (lstat(path.c_str(), &st) != 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = path + " is not a directory";
        return false;
    }
    if (st.st_uid != getuid()) {
        *error = path + " belongs to another user";
        return false;
    }
    // The mask 077 picks the group and other bits: 0700 passes, 0750 leaves 050 and is refused.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%03o", st.st_mode & 0777);
        *error = path + " is open to other users (mode " + mode + ")";
        return false;
    }
    return true;
}

std::string user_dir(std::string* error) {
    std::string dir;
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    // A relative or empty XDG_RUNTIME_DIR counts as unset, since its meaning would change with the
    // working directory.
    if (xdg != nullptr && xdg[0] == '/') dir = std::string(xdg) + "/dorv";
    else dir = "/tmp/dorv-" + std::to_string(getuid());
    // A directory that exists already is fine at this point; private_dir() then checks its owner
    // and mode, whoever made it.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot make " + dir + ": " + strerror(errno);
        return {};
    }
    if (!private_dir(dir, error)) return {};
    return dir;
}

std::string host_socket_path(const std::string& dir, pid_t pid) {
    return dir + "/host-" + std::to_string(pid) + ".sock";
}

namespace {

// 1 when a host answers at path, 0 when nothing listens there, -1 otherwise.
int answers(const std::string& path) {
    sockaddr_un addr{};
    // The path must fit with its closing zero byte, which the memcpy below copies too.
    if (path.size() >= sizeof addr.sun_path) return -1;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Saved before close(), which may change errno.
    const int err = errno;
    close(fd);
    if (rc == 0) return 1;
    // A refused connection means that the socket file is there but nobody listens. Only this
    // answer makes running_hosts() unlink the file; after any other failure it stays, as a host
    // may still own it.
    return err == ECONNREFUSED ? 0 : -1;
}

}  // namespace

std::vector<std::string> running_hosts(const std::string& dir) {
    std::vector<std::string> found;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return found;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (!name.starts_with("host-") || !name.ends_with(".sock")) continue;
        const std::string path = dir + "/" + name;
        const int state = answers(path);
        if (state == 1) found.push_back(path);
        else if (state == 0) unlink(path.c_str());
    }
    closedir(d);
    // readdir gives no useful order; sorting keeps the list in find_host's message steady between
    // calls.
    std::sort(found.begin(), found.end());
    return found;
}

std::string find_host(std::string* error) {
    const std::string dir = user_dir(error);
    if (dir.empty()) return {};
    const std::vector<std::string> hosts = running_hosts(dir);
    if (hosts.empty()) {
        *error = "no dorv-host is running (looked in " + dir +
                 "); start one with: dorv-host run -- PROGRAM";
        return {};
    }
    if (hosts.size() > 1) {
        *error = "several hosts are running; pick one with --socket:";
        for (const auto& h : hosts) *error += "\n  " + h;
        return {};
    }
    return hosts.front();
}

}  // namespace dorv::host
