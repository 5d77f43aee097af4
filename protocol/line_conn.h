// One connection of the development sockets on an event loop, the one type
// both ends of every link use: the agent's link to the host, the host's
// links to the agent and to its views, and the links of the DAP adapter and
// the command-line views to the host. One JSON-RPC message per line.
//
// Reading: each whole line, held to the connection's cap whatever the
// reads' sizes, goes to on_line. A line longer than the cap, whole or not
// yet ended, gets one line_too_long error back, and the connection closes
// once that is written.
//
// Writing: messages wait in one queue; a write takes up to write_batch
// bytes of them, and what a write hands the socket is the write's own until
// its completion: a close, or a peer that fell behind, empties the queue
// and never touches what a write is using. Three marks on the bytes that
// wait unwritten bound what a peer that does not read can cost:
//   - past pause_above, lines already read wait unserved and nothing more
//     is read, so that a peer that pipelines requests is answered as fast as
//     it reads;
//   - past drop_above, a droppable message (one its sender sends whole again
//     later) is dropped and counted;
//   - past close_above, the peer fell behind: what waits is dropped, and the
//     connection closes, after one last error saying behind_message when
//     there is one.
// A closing connection waits for its last line at most last_words_bound.
// A write that fails (a peer that takes nothing more, such as a program
// that has ended) drops what waits, and reading goes on to the end of what
// the peer wrote, its last words among it; only then is it closed. Where
// what the peer says is only requests (the agent's side), nothing it says
// matters once it cannot be answered: read_after_failed_write false closes
// the connection at the failed write.
#pragma once

#include <boost/asio.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/line_buffer.h"
#include "protocol/wire.h"

namespace dorv::wire {

class LineConn : public std::enable_shared_from_this<LineConn> {
  public:
    using socket_type = boost::asio::local::stream_protocol::socket;
    static constexpr size_t unbounded = SIZE_MAX;
    static constexpr size_t write_batch = 64 * 1024;
    static constexpr std::chrono::milliseconds last_words_bound{500};

    struct Limits {
        size_t line_cap;                 // the longest line read
        size_t close_above;              // bytes waiting: the peer fell behind
        size_t pause_above = unbounded;  // bytes waiting: nothing more is read
        size_t drop_above = unbounded;   // bytes waiting: droppable messages are dropped
        std::string behind_message{};    // said to a peer that fell behind; none when empty
        bool read_after_failed_write = true;
    };

    LineConn(socket_type socket, Limits limits)
        : socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          limits_(std::move(limits)),
          in_(limits_.line_cap) {}

    // Set before start(). A closed connection calls on_line no more, and
    // on_close once, when it closes.
    std::function<void(std::string_view)> on_line;
    std::function<void()> on_close;
    // Nothing waits unwritten any more: written, or dropped by a failed write.
    std::function<void()> on_drained;

    void start() { take_lines(); }

    // One message, its newline added here; false when it was not queued (the
    // connection is closed or closing, or the message was dropped).
    bool send(std::string text) {
        return send(std::make_shared<const std::string>(std::move(text)));
    }
    // One message whose text other connections share (a notification
    // serialised once for every view).
    bool send(std::shared_ptr<const std::string> text) { return queue(std::move(text), false); }
    bool send_droppable(std::string text) {
        return queue(std::make_shared<const std::string>(std::move(text)), true);
    }

    void close();
    bool is_open() const { return open_; }
    size_t queued() const { return queued_; }      // bytes waiting or being written
    uint64_t dropped() const { return dropped_; }  // messages never written
    int native_handle() { return socket_.native_handle(); }

  private:
    bool queue(std::shared_ptr<const std::string> text, bool droppable);
    void push(std::shared_ptr<const std::string> text);
    void read_more();
    void take_lines();
    void write_next();
    void wrote(const boost::system::error_code& ec);
    void fall_behind();
    void close_when_written();
    void drop_waiting() {
        dropped_ += out_.size();
        out_.clear();
        queued_ = writing_bytes_;
    }

    socket_type socket_;
    boost::asio::steady_timer timer_;  // bounds the wait for the last line
    Limits limits_;
    LineBuffer in_;
    std::array<char, 8192> buf_{};
    std::deque<std::shared_ptr<const std::string>> out_;       // texts without their newline
    std::vector<std::shared_ptr<const std::string>> writing_;  // the write's own
    std::vector<boost::asio::const_buffer> buffers_;
    size_t writing_bytes_ = 0;
    size_t queued_ = 0;  // out_ and writing_, newlines counted
    uint64_t dropped_ = 0;
    bool open_ = true;
    bool reading_ = false;
    bool writing_now_ = false;
    bool paused_ = false;        // lines wait in in_ until the queue drains
    bool closing_ = false;       // closes once what waits is written
    bool write_failed_ = false;  // the peer takes nothing more; reading goes on to its end
};

inline bool LineConn::queue(std::shared_ptr<const std::string> text, bool droppable) {
    if (!open_ || closing_ || write_failed_) return false;
    if (droppable && queued_ > limits_.drop_above) {
        ++dropped_;
        return false;
    }
    if (queued_ > limits_.close_above) {
        ++dropped_;
        fall_behind();
        return false;
    }
    push(std::move(text));
    return true;
}

inline void LineConn::push(std::shared_ptr<const std::string> text) {
    queued_ += text->size() + 1;
    out_.push_back(std::move(text));
    write_next();
}

inline void LineConn::read_more() {
    if (reading_ || paused_ || closing_ || !open_) return;
    reading_ = true;
    socket_.async_read_some(boost::asio::buffer(buf_),
                            [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                                self->reading_ = false;
                                if (!self->open_) return;
                                if (ec) return self->close();
                                self->in_.append(self->buf_.data(), n);
                                self->take_lines();
                            });
}

// Serves the whole lines read so far; past pause_above the rest stays in
// in_, unread further, until writes drain the queue.
inline void LineConn::take_lines() {
    std::string_view line;
    while (open_ && !closing_) {
        if (queued_ > limits_.pause_above) {
            paused_ = true;
            return;
        }
        if (!in_.next(&line)) break;
        if (on_line) on_line(line);
    }
    if (!open_ || closing_) return;
    if (in_.overflowed()) {
        if (!write_failed_)
            push(std::make_shared<const std::string>(
                json::serialize(error_response(nullptr, line_too_long, "line too long; closing"))));
        return close_when_written();
    }
    read_more();
}

inline void LineConn::write_next() {
    if (writing_now_ || out_.empty() || write_failed_ || !open_) return;
    static constexpr char newline = '\n';
    while (!out_.empty() &&
           (writing_.empty() || writing_bytes_ + out_.front()->size() + 1 <= write_batch)) {
        writing_bytes_ += out_.front()->size() + 1;
        buffers_.push_back(boost::asio::buffer(*out_.front()));
        buffers_.push_back(boost::asio::buffer(&newline, 1));
        writing_.push_back(std::move(out_.front()));
        out_.pop_front();
    }
    writing_now_ = true;
    boost::asio::async_write(
        socket_, buffers_,
        [self = shared_from_this()](boost::system::error_code ec, size_t) { self->wrote(ec); });
}

inline void LineConn::wrote(const boost::system::error_code& ec) {
    writing_now_ = false;
    queued_ -= writing_bytes_;
    writing_bytes_ = 0;
    writing_.clear();
    buffers_.clear();
    if (!open_) return;
    if (ec) {
        if (!limits_.read_after_failed_write) return close();
        write_failed_ = true;
        drop_waiting();
    }
    if (out_.empty()) {
        if (on_drained) on_drained();
        if (closing_) return close();
        if (!open_) return;
    }
    if (paused_ && queued_ <= limits_.pause_above) {
        paused_ = false;
        take_lines();
        if (!open_) return;
    }
    write_next();
}

// What waits is dropped (not what a write is using), and the peer is told
// why when there are words for it.
inline void LineConn::fall_behind() {
    if (limits_.behind_message.empty()) return close();
    drop_waiting();
    push(std::make_shared<const std::string>(
        json::serialize(error_response(nullptr, internal_error, limits_.behind_message))));
    close_when_written();
}

inline void LineConn::close_when_written() {
    closing_ = true;
    if (!writing_now_ && out_.empty()) return close();
    timer_.expires_after(last_words_bound);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->close();
    });
}

inline void LineConn::close() {
    if (!open_) return;
    open_ = false;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(socket_type::shutdown_both, ignored);
    socket_.close(ignored);
    drop_waiting();
    if (auto done = std::exchange(on_close, nullptr)) done();
}

}  // namespace dorv::wire
