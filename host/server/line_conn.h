// One newline-delimited JSON-RPC connection on the host's event loop: the
// link to the agent, or a view. Lines longer than the cap close it (after
// one line_too_long error when the peer is a view); writes go through one
// queue with a cap, and a peer that lets the queue pass it is dropped, so
// that a view which never reads costs the host a bounded amount.
#pragma once

#include <boost/asio.hpp>
#include <sys/socket.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/line_buffer.h"

namespace dorv::host {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

class LineConn : public std::enable_shared_from_this<LineConn> {
  public:
    LineConn(local::socket socket, size_t line_cap, size_t queue_cap);
    std::function<void(std::string_view)> on_line;
    std::function<void()> on_close;
    void start();
    void send(std::string line);  // one message; the newline is added here
    // One message whose text other connections share (a notification
    // serialised once for every view); the newline is added here.
    void send(std::shared_ptr<const std::string> text);
    void close();
    bool is_open() const { return open_; }
    size_t queued() const { return queued_; }

  private:
    void read_more();
    void write_next();
    void stop_writing();

    local::socket socket_;
    size_t queue_cap_;
    wire::LineBuffer in_;
    char buf_[8192];
    std::deque<std::shared_ptr<const std::string>> out_;  // texts without their newline
    size_t queued_ = 0;
    bool writing_ = false;
    bool open_ = true;
    bool close_after_flush_ = false;
    bool write_failed_ = false;  // the peer takes nothing more; reading goes on to its end
};

// The peer's credentials as the kernel recorded them at connect.
struct Peer {
    bool known = false;
    pid_t pid = 0;
    uid_t uid = 0;
};
Peer peer_of(int fd);

}  // namespace dorv::host
