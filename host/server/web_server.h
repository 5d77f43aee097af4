// The web page's server: HTTP and WebSocket on 127.0.0.1 only, for the
// page in host/web/ (embedded into dorv-host at build time). Every request
// must carry the run's random token, and a request that names an Origin
// must come from the page's own origin on a loopback name; anything else
// gets 403. Once upgraded, the page speaks JSON-RPC 2.0, one message per
// text frame, with the same methods as the views on the host's socket.
//
// Bounds, all per connection: a request's header (8 KiB) and body (none
// is taken), an incoming message (web_message_cap; a longer one closes the
// connection with "message too big"), the time a request may take to
// arrive, and the bytes queued for a page that does not read
// (view_queue_cap; past it the page is dropped). At most web_max_sessions
// connections that showed the token are open at once (a further one gets
// 503); one that has not shown it holds no slot and gets 2 s for its
// request head, and past 64 of those the oldest is closed for the newest.
#pragma once

#include <boost/asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/core.h"

namespace dorv::host {

inline constexpr size_t web_message_cap = 64 * 1024;
inline constexpr int web_max_sessions = 32;

class WebServer {
  public:
    WebServer(asio::io_context& io, Core& core);
    ~WebServer();
    // Listens on 127.0.0.1:port (0 takes a free port); false with *error.
    bool listen(uint16_t port, std::string* error);
    void close();
    uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    // The page's address, token included.
    std::string address() const;

    // Methods of the page's own, tried before the views' methods: answers
    // true when it took the request (and replies through reply).
    using Extra =
        std::function<bool(const json::object& request, std::function<void(json::object)> reply)>;
    void set_extra_methods(Extra extra);
    // Told to every page as it connects, as the notification "page/hello",
    // before anything else (replay says there what it plays).
    void set_hello(json::object params);
    // Called as each page connects.
    void set_on_page(std::function<void()> on_page);
    // Sent to every connected page (replay's clock).
    void broadcast(const json::object& notification);

    struct Shared;  // what sessions share with the server; outlives it while they run

  private:
    void accept();
    asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<Shared> shared_;
    uint16_t port_ = 0;
    std::string token_;
};

// A port number from 1 to 65535 in decimal, and nothing else.
bool parse_port(const std::string& text, uint16_t* port);

// A fresh random token: 32 lower-case hex digits from the kernel's generator.
std::string random_token();

}  // namespace dorv::host
