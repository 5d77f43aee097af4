/*
 * Cuts the byte stream from the editor into requests and writes framed messages back. Each read
 * appends to pending_, take_messages takes the complete messages out of it, and the next read
 * starts only after that, so on_message runs for one message at a time. The callbacks must be set
 * before start(), which can already call on_close. Once open_ is false, nothing more is read or
 * sent.
 */
#include "dap/transport.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "common/say.h"
#include "common/write_all.h"
#include "protocol/wire.h"

namespace dorv::host {

DapTransport::DapTransport(asio::io_context& io, int in_fd, int out_fd) : in_(io), out_fd_(out_fd) {
    // A copy of the descriptor, so that closing in_ leaves the caller's own open; close-on-exec
    // keeps the copy out of programs started later.
    const int fd = dup(in_fd);
    if (fd >= 0) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        in_.assign(fd);
    }
}

void DapTransport::start() {
    if (!in_.is_open()) {
        open_ = false;
        if (on_close) on_close("cannot read standard input");
        return;
    }
    read_more();
}

void DapTransport::close() {
    open_ = false;
    boost::system::error_code ignored;
    in_.close(ignored);
}

void DapTransport::read_more() {
    in_.async_read_some(asio::buffer(buf_), [this](boost::system::error_code ec, size_t n) {
        // close() cancels the pending read, but its handler still runs; it must not report a
        // second end.
        if (!open_) return;
        if (ec) {
            open_ = false;
            if (on_close) on_close("the editor closed the connection");
            return;
        }
        pending_.append(buf_.data(), n);
        if (!take_messages()) {
            close();
            return;
        }
        if (open_) read_more();
    });
}

bool DapTransport::take_messages() {
    // One read may bring several messages or part of one, and on_message may close the transport,
    // which ends the loop.
    while (open_) {
        const size_t head_end = pending_.find("\r\n\r\n");
        if (head_end == std::string::npos) {
            if (pending_.size() > header_cap) {
                if (on_close) on_close("a header without its end");
                return false;
            }
            return true;
        }
        std::optional<size_t> length;
        for (size_t at = 0; at < head_end;) {
            const size_t eol = pending_.find("\r\n", at);
            const std::string field = pending_.substr(at, eol - at);
            // The last field ends at head_end itself, so eol is always found; the step past it
            // ends the loop.
            at = eol + 2;
            if (strncasecmp(field.c_str(), "Content-Length:", 15) == 0) {
                char* end = nullptr;
                errno = 0;
                const unsigned long long v = strtoull(field.c_str() + 15, &end, 10);
                // "Content-Length: 42" gives 42; a field with no digits, an overflow or more than
                // 16777216 does not set length.
                if (end != field.c_str() + 15 && errno == 0 && v <= message_cap) length = v;
            }
        }
        if (!length) {
            if (on_close) on_close("a message without a Content-Length of at most 16 MiB");
            return false;
        }
        if (pending_.size() < head_end + 4 + *length) return true;
        const std::string body = pending_.substr(head_end + 4, *length);
        // Removed before parsing, so that a message ignored below costs only itself and the next
        // header starts at the front.
        pending_.erase(0, head_end + 4 + *length);
        boost::system::error_code parse_ec;
        json::value v = json::parse(body, parse_ec);
        // seq comes back as request_seq: a whole number, or none at all.
        const json::value* seq = v.is_object() ? v.as_object().if_contains("seq") : nullptr;
        if (parse_ec || !v.is_object() || !v.as_object().contains("command") ||
            !v.as_object().at("command").is_string() || (seq && !seq->is_int64()) ||
            !wire::all_finite(v)) {
            say("dap: ignored a message that is not a request");
            continue;
        }
        if (on_message) on_message(v.as_object());
    }
    return true;
}

bool DapTransport::send(json::object message) {
    if (!open_) return false;
    message["seq"] = seq_++;
    const std::string body = json::serialize(message);
    const std::string head = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return write_all(out_fd_, head) && write_all(out_fd_, body);
}

}  // namespace dorv::host
