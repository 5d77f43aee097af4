// run --watch DIR: loads each new version of the running module that
// appears in DIR. inotify tells of files closed after writing or moved in;
// a candidate is tried once both NAME.vN.so and NAME.vN.manifest are there
// and nothing has been written to them for a moment, only when N is above
// every version tried so far, and only once its object matches its
// manifest (size and SHA-256): one still being written is waited for.
#pragma once

#include <map>
#include <string>

#include "server/core.h"

namespace dorv::host {

class ReloadDir {
  public:
    ReloadDir(asio::io_context& io, Core& core);
    ~ReloadDir();
    // Starts watching dir for versions of module (NAME), the one whose
    // version first_version runs now; false with *error.
    bool start(const std::string& dir, const std::string& module, uint64_t first_version,
               std::string* error);

  private:
    void read_events();
    void settle();
    void try_newest();
    void checked(uint64_t version, const std::string& path, const module_files::Checked& files);

    Core& core_;
    asio::posix::stream_descriptor events_;
    asio::steady_timer settle_;
    std::string dir_, module_;
    uint64_t highest_ = 0;
    std::map<uint64_t, std::string> candidates_;  // version -> path
    bool checking_ = false;                       // a check is under way on the core's thread
    bool events_since_ = false;                   // and files changed since it began
    std::string waiting_said_;                    // the last "waiting" message, said once
    std::array<char, 8192> buf_{};
};

}  // namespace dorv::host
