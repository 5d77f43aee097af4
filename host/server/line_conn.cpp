// The host's line connection and the peer-credential lookup.
#include "server/line_conn.h"

#include <array>

#include "protocol/wire.h"

namespace dorv::host {

LineConn::LineConn(local::socket socket, size_t line_cap, size_t queue_cap)
    : socket_(std::move(socket)), queue_cap_(queue_cap), in_(line_cap) {}

void LineConn::start() { read_more(); }

// Every line is held to the cap, whole or not yet ended, so that the cap is
// the same whatever the reads' sizes.
void LineConn::read_more() {
    socket_.async_read_some(
        asio::buffer(buf_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
            if (!self->open_) return;
            if (ec) return self->close();
            self->in_.append(self->buf_, n);
            std::string_view text;
            while (self->open_ && self->in_.next(&text))
                if (self->on_line) self->on_line(text);
            if (self->open_ && self->in_.overflowed()) {
                self->send(wire::json::serialize(
                    wire::error_response(nullptr, wire::line_too_long, "line too long; closing")));
                self->close_after_flush_ = true;
                return;
            }
            if (self->open_) self->read_more();
        });
}

void LineConn::send(std::string line) {
    send(std::make_shared<const std::string>(std::move(line)));
}

void LineConn::send(std::shared_ptr<const std::string> text) {
    if (!open_ || write_failed_) return;
    if (queued_ > queue_cap_) return close();
    queued_ += text->size() + 1;
    out_.push_back(std::move(text));
    write_next();
}

void LineConn::write_next() {
    if (writing_ || out_.empty() || !open_) return;
    writing_ = true;
    static constexpr char newline = '\n';
    const std::array<asio::const_buffer, 2> line{asio::buffer(*out_.front()),
                                                 asio::buffer(&newline, 1)};
    asio::async_write(socket_, line,
                      [self = shared_from_this()](boost::system::error_code ec, size_t) {
                          self->writing_ = false;
                          if (!self->open_) return;
                          if (ec) return self->stop_writing();
                          self->queued_ -= self->out_.front()->size() + 1;
                          self->out_.pop_front();
                          if (self->out_.empty() && self->close_after_flush_) return self->close();
                          self->write_next();
                      });
}

// A peer that takes nothing more (a program that has ended) may still have
// lines on their way to us, its last words among them: what it wrote is
// read to its end, and only then is the connection closed.
void LineConn::stop_writing() {
    write_failed_ = true;
    out_.clear();
    queued_ = 0;
    if (close_after_flush_) close();
}

void LineConn::close() {
    if (!open_) return;
    open_ = false;
    boost::system::error_code ignored;
    socket_.shutdown(local::socket::shutdown_both, ignored);
    socket_.close(ignored);
    out_.clear();
    queued_ = 0;
    if (auto done = std::move(on_close)) done();
    on_line = nullptr;
}

Peer peer_of(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return {};
    return {true, cred.pid, cred.uid};
}

}  // namespace dorv::host
