// The terminal's line, read byte by byte while it is wanted.
#include "cli/prompt.h"

#include <poll.h>
#include <unistd.h>

namespace dorv::host {

// cancel() first ends and joins an earlier read, so at most one thread of this Prompt reads fd 0.
void Prompt::ask(std::function<void(std::string line, bool eof)> got) {
    cancel();
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    wanted_ = wanted;
    thread_ = std::thread([this, wanted, got = std::move(got)] {
        std::string line;
        bool eof = false;
        while (wanted->load()) {
            pollfd p{0, POLLIN, 0};
            // The 100 ms limit bounds how long cancel() waits in join() while no input comes.
            const int ready = ::poll(&p, 1, 100);
            if (ready <= 0) continue;
            char c;
            const ssize_t n = ::read(0, &c, 1);
            if (n <= 0) {
                eof = true;
                break;
            }
            if (c == '\n') break;
            // Bytes past 4096 are still read, up to the newline, but dropped.
            if (line.size() < 4096) line += c;
        }
        if (!wanted->load()) return;
        boost::asio::post(io_, [wanted, got, line, eof] {
            // Tested again on the loop, because cancel() may come after the post and must still
            // stop got.
            if (wanted->load()) got(line, eof);
        });
    });
}

void Prompt::cancel() {
    if (wanted_) wanted_->store(false);
    if (thread_.joinable()) thread_.join();
    wanted_.reset();
}

}  // namespace dorv::host
