// The Debug Adapter Protocol's framing on a pair of file descriptors: each
// message is "Content-Length: N" (and any other header lines), a blank
// line, then N bytes of JSON. Reading is asynchronous on the host's loop;
// writing is blocking, since the editor reads its adapter's output as it
// comes and an adapter that cannot write has lost its editor anyway.
#pragma once

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace dorv::host {

namespace asio = boost::asio;
namespace json = boost::json;

class DapTransport {
  public:
    DapTransport(asio::io_context& io, int in_fd, int out_fd);
    // Each message that is a JSON object with a string "command".
    std::function<void(const json::object& message)> on_message;
    // The input ended, failed, or broke the framing (why says which).
    std::function<void(std::string_view why)> on_close;
    void start();
    // Numbers the message (seq) and writes it; false once closed or the
    // editor is gone.
    bool send(json::object message);
    void close();

    static constexpr size_t message_cap = 16 << 20;
    static constexpr size_t header_cap = 8192;

  private:
    void read_more();
    bool take_messages();  // false when the framing broke

    asio::posix::stream_descriptor in_;
    int out_fd_;
    std::array<char, 65536> buf_{};
    std::string pending_;
    int64_t seq_ = 1;
    bool open_ = true;
};

}  // namespace dorv::host
