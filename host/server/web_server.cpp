// The page's HTTP and WebSocket server on the host's event loop. One
// HttpSession per TCP connection reads requests (bounded in size and time),
// checks Host, Origin and token, and serves an embedded file or upgrades to
// a WsSession, which is one view of the core.
#include "server/web_server.h"

#include <fcntl.h>
#include <sys/random.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <list>

#include "server/view_server.h"
#include "server/web_assets.h"

namespace dorv::host {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Serves twice: as the parser's limit for a request head and as the largest size of a connection's
// read buffer.
constexpr size_t header_cap = 8 * 1024;
// The limit for a request on a connection that has shown the token, which also bounds its idle
// time between requests, and for writing any response.
constexpr auto request_time = std::chrono::seconds(10);
// A connection that has not shown the token gets this long for its request
// head, and holds none of the pages' slots; past unproven_cap of them the
// oldest is closed for the newest.
constexpr auto head_time = std::chrono::seconds(2);
constexpr size_t unproven_cap = 64;

}  // namespace

// State common to the server and its sessions, held by shared_ptr because a session can outlive
// the server. Nothing here is locked, so all of them must run on the one event loop. The two lists
// hold pointers to void that are cast back without a check: only a WsSession may go into pages and
// only an HttpSession into unproven.
struct WebServer::Shared {
    Core* core = nullptr;  // null once the server closed: sessions then leave the core alone
    std::string token;
    uint16_t port = 0;
    Extra extra;
    json::object hello;
    std::function<void()> on_page;
    // Each increase has its decrease in a destructor: HttpSession counts once it is proven,
    // WsSession from its construction.
    int sessions = 0;  // connections that showed the token: keep-alive requests and pages
    std::vector<std::weak_ptr<void>> pages;   // open WebSocket sessions, for broadcast
    std::list<std::weak_ptr<void>> unproven;  // connections yet to show the token, oldest first
};

// Gives 32 hex digits from 16 random bytes, or throws; there is no weaker fallback.
std::string random_token() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        // The call may be interrupted or return fewer bytes than asked, so the loop goes on from
        // what it already has.
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero is treated as a failure too, since it would make no progress and the loop would not
        // end.
        if (n <= 0) throw std::runtime_error("no random bytes for the page's token");
        got += static_cast<size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        // High half first: 0xAF gives 10 and 15, so "af".
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

bool parse_port(const std::string& text, uint16_t* port) {
    // Five digits at most keeps stol from overflowing, and digits only keeps out the signs and
    // blanks stol would accept. Leading zeros pass: "00080" is 80.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long value = std::stol(text);
    // Five digits still reach 99999, so the range needs its own check; 0 is refused. *port is left
    // alone on every failure.
    if (value < 1 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

namespace {

// Equal texts, in time that depends on the length only.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Gathers the differing bits of all positions instead of stopping at the first: 'a' against
    // 'b' adds 3, and a bit once set stays set.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The value of key in a query string ("a=1&token=..."), undecoded.
std::string_view query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // The first match wins, and the '=' must follow the key directly, so "tokens=1" does not
        // match "token". For "a=1&token=xy" the first pair fails, four characters are removed, and
        // "xy" is returned. The result points into the query's own text.
        if (pair.size() > key.size() && pair.substr(0, key.size()) == key &&
            pair[key.size()] == '=')
            return pair.substr(key.size() + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// A Host header naming this machine's loopback interface: 127.0.0.1,
// localhost or [::1], with a port. Other names would let a page of a
// foreign site reach the server through a name it controls.
bool loopback_host(std::string_view host) {
    // The last colon must be the port's. In "[::1]" without a port it lies inside the brackets, a
    // ']' follows it, and the host is refused; in "[::1]:8080" the name before it is "[::1]". An
    // empty host has no colon and fails as well.
    const size_t colon = host.rfind(':');
    if (colon == std::string_view::npos || host.find(']', colon) != std::string_view::npos)
        return false;
    const std::string_view name = host.substr(0, colon);
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

// One open page as a view of the core. Its pending reads and writes hold the session alive, while
// the core and the pages list know it only weakly. Once the last handler returns without starting
// another operation, the session is destroyed and its slot is free.
class WsSession : public std::enable_shared_from_this<WsSession> {
  public:
    WsSession(tcp::socket socket, std::shared_ptr<WebServer::Shared> shared)
        : ws_(std::move(socket)), shared_(std::move(shared)) {
        ++shared_->sessions;
    }
    ~WsSession() { --shared_->sessions; }

    void start(http::request<http::string_body> request) {
        // Sets the stream's own handshake and idle limits, which take the place of the deadline
        // HttpSession switched off before handing over the socket.
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(web_message_cap);
        ws_.auto_fragment(false);
        // The upgrade request was already read from the socket by HttpSession, so it is passed in
        // here instead of being read again.
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
            // After a failed handshake nothing has been registered yet, so letting go of the
            // session is enough.
            if (ec) return;
            self->opened();
        });
    }

    void send(const json::object& message) { send_text(json::serialize(message)); }
    void send_text(std::string text) { send(std::make_shared<const std::string>(std::move(text))); }

    // A text other pages may share (a notification serialised once).
    void send(std::shared_ptr<const std::string> text) {
        if (closed_) return;
        // queued_ still counts the text now being written, since that is subtracted only when its
        // write completes.
        if (queued_ + text->size() > view_queue_cap) return drop();  // a page that does not read
        queued_ += text->size();
        out_.push_back(std::move(text));
        write_next();
    }

  private:
    void opened() {
        // The server may have closed during the handshake.
        Core* core = shared_->core;
        if (core == nullptr) return;
        std::weak_ptr<WsSession> weak = shared_from_this();
        // Listed before on_page runs, so a broadcast made from that callback reaches this page
        // too.
        shared_->pages.push_back(weak);
        // Queued before add_view, so it goes out ahead of any note from the core.
        if (!shared_->hello.empty()) send(wire::notification("page/hello", shared_->hello));
        view_ = core->add_view(
            [weak](const Note& note) {
                if (auto self = weak.lock()) self->send(note.text);
            },
            {},
            [weak] {
                auto self = weak.lock();
                return self ? self->queued_ : 0;
            });
        read_next();
        if (shared_->on_page) shared_->on_page();
    }

    void read_next() {
        ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->drop();  // closed, malformed, too big or timed out
            // take works on its own copy of the text. The buffer must be emptied before the next
            // read, which would otherwise add to the old message.
            self->take(beast::buffers_to_string(self->in_.data()));
            self->in_.consume(self->in_.size());
            // take may have dropped the session, for example because its answer overflowed the
            // queue.
            if (!self->closed_) self->read_next();
        });
    }

    void take(const std::string& text) {
        Core* core = shared_->core;
        // With the core gone, the next message from the page ends its session.
        if (core == nullptr) return drop();
        std::weak_ptr<WsSession> weak = shared_from_this();
        // An answer can come after the page has left; it is then discarded.
        auto reply = [weak](std::string response) {
            if (auto self = weak.lock()) self->send_text(std::move(response));
        };
        // Tells about the message just read. A binary one gets an error, but the session goes on.
        if (!ws_.got_text()) {
            reply(json::serialize(wire::error_response(nullptr, wire::invalid_request,
                                                       "messages are JSON text frames")));
            return;
        }
        // The extra methods see a request first, and false from them passes it on. A message with
        // a fault is left to serve_view_message, which parses the text again and answers the
        // error, so it is reported once.
        if (shared_->extra) {
            boost::system::error_code ec;
            json::value message = json::parse(text, ec);
            if (!ec && wire::request_fault(message) == nullptr && wire::all_finite(message)) {
                // The answer carries the id as the page wrote it.
                auto answer = [reply, id = wire::id_text(text)](json::object response) {
                    reply(wire::with_id(std::move(response), id));
                };
                // An extra method that returns false must not have answered, or the page would get
                // two answers to one request.
                if (shared_->extra(message.as_object(), answer)) return;
            }
        }
        serve_view_message(*core, view_, wants_, text, reply);
    }

    void write_next() {
        // A WebSocket stream takes one write at a time. writing_ holds the others back and the
        // completion handler starts the next, so texts leave in the order they were queued.
        if (writing_ || out_.empty() || closed_) return;
        writing_ = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(*out_.front()),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                            self->writing_ = false;
                            // drop() has emptied the queue by now, so there is no front to
                            // subtract or remove.
                            if (self->closed_) return;
                            if (ec) return self->drop();
                            self->queued_ -= self->out_.front()->size();
                            self->out_.pop_front();
                            self->write_next();
                        });
    }

    // Ends the session; the core forgets the view on the loop's next turn,
    // since this may run inside the core's own walk over its views.
    void drop() {
        if (closed_) return;
        // Set before anything else, so that send, write_next and a second drop all return at once.
        closed_ = true;
        out_.clear();
        queued_ = 0;
        beast::error_code ignored;
        // The TCP connection is cut without a WebSocket closing handshake. Pending reads and
        // writes then end with an error and release the session.
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
        if (view_ != 0) {
            // Captures the shared state and the number, not the session. The core is tested when
            // this runs, because the server may close in between.
            asio::post(ws_.get_executor(), [shared = shared_, view = view_] {
                if (shared->core) shared->core->remove_view(view);
            });
            view_ = 0;
        }
    }

    websocket::stream<beast::tcp_stream> ws_;
    std::shared_ptr<WebServer::Shared> shared_;
    beast::flat_buffer in_;
    std::deque<std::shared_ptr<const std::string>> out_;
    size_t queued_ = 0;
    bool writing_ = false;
    bool closed_ = false;
    // Zero means no view is registered, and drop() relies on it, so the core must not hand out 0
    // as a view's number.
    int view_ = 0;
    // Passed by reference to serve_view_message, which keeps the page's subscriptions in it
    // between messages.
    ViewWants wants_;
};

// One TCP connection, going round from read_next through serve, respond and write back to
// read_next while it is kept alive. The handler of the pending operation owns the session; the
// server's list is weak. A handler that starts nothing new therefore ends it.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(tcp::socket socket, std::shared_ptr<WebServer::Shared> shared)
        : stream_(std::move(socket)), shared_(std::move(shared)) {}
    ~HttpSession() {
        if (proven_) --shared_->sessions;
    }
    bool proven() const { return proven_; }
    // Closed for a newer connection while it still has not shown the token.
    void evict() {
        // The pending operation then ends with an error; for a read it is operation_aborted, which
        // read_next takes as a plain end.
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    void read_next() {
        // A parser handles a single message, so each request needs a new one with its limits set
        // again.
        parser_.emplace();
        parser_->header_limit(header_cap);
        // Zero lets through only requests without a body; others get the 413 below.
        parser_->body_limit(0);
        stream_.expires_after(proven_ ? request_time : head_time);
        http::async_read(
            stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
                if (ec == http::error::body_limit)
                    return self->refuse(http::status::payload_too_large, "no body is taken\n");
                if (ec == http::error::header_limit)
                    return self->refuse(http::status::request_header_fields_too_large,
                                        "header too large\n");
                if (ec) {
                    // The peer has gone or run out of time, so no error page is written. Any other
                    // error means the bytes were not valid HTTP and gets a 400.
                    const bool ended = ec == http::error::end_of_stream ||
                                       ec == beast::error::timeout || ec == asio::error::eof ||
                                       ec == asio::error::connection_reset ||
                                       ec == asio::error::operation_aborted;
                    if (!ended)
                        return self->refuse(http::status::bad_request, "malformed request\n");
                    beast::error_code ignored;
                    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                    return;
                }
                self->serve(self->parser_->release());
            });
    }

  private:
    // The checks run in a fixed order: Host, Origin, token, free slot, and only then method and
    // path, so a caller without the token cannot learn which paths exist. The string views below
    // point into request, which must stay in place while they are used.
    void serve(http::request<http::string_body> request) {
        const std::string_view target = request.target();
        const size_t question = target.find('?');
        const std::string_view path = target.substr(0, question);
        const std::string_view query =
            question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
        const std::string_view host = request[http::field::host];
        if (!loopback_host(host))
            return respond(request, http::status::forbidden, "forbidden\n", "text/plain");
        if (const auto origin = request.find(http::field::origin); origin != request.end()) {
            if (origin->value() != "http://" + std::string(host))
                return respond(request, http::status::forbidden, "forbidden\n", "text/plain");
        }
        // Asked of every request, also on a connection already proven. A missing token gives an
        // empty text, which fails on its length.
        if (!same_secret(query_value(query, "token"), shared_->token))
            return respond(request, http::status::forbidden, "forbidden\n", "text/plain");
        // The slot is taken once per connection, however many requests follow, and given back in
        // the destructor.
        if (!proven_) {
            // The token takes one of the pages' slots, while there is one.
            if (shared_->sessions >= web_max_sessions)
                return respond(request, http::status::service_unavailable,
                               "too many pages are open\n", "text/plain");
            proven_ = true;
            ++shared_->sessions;
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head)
            return respond(request, http::status::method_not_allowed, "only GET\n", "text/plain");
        if (path == "/ws") {
            if (!websocket::is_upgrade(request))
                return respond(request, http::status::bad_request,
                               "a WebSocket upgrade is needed\n", "text/plain");
            // Returning without a new operation lets the session go, which closes the socket.
            if (shared_->core == nullptr) return;
            // The deadline must be off before the socket changes hands. For a moment both sessions
            // hold a slot, until this one is destroyed.
            stream_.expires_never();
            std::make_shared<WsSession>(stream_.release_socket(), shared_)
                ->start(std::move(request));
            return;
        }
        const WebAsset* asset = find_web_asset(path == "/" ? "/index.html" : path);
        if (asset == nullptr)
            return respond(request, http::status::not_found, "not found\n", "text/plain");
        std::string body(asset->body);
        if (asset->templated) {
            // 7 is the length of "%TOKEN%". The loop ends because the token is made of hex digits
            // and cannot contain the mark again.
            for (size_t at; (at = body.find("%TOKEN%")) != std::string::npos;)
                body.replace(at, 7, shared_->token);
        }
        respond(request, http::status::ok, std::move(body), asset->type);
    }

    void respond(const http::request<http::string_body>& request, http::status status,
                 std::string body, std::string_view type) {
        auto response =
            std::make_shared<http::response<http::string_body>>(status, request.version());
        response->set(http::field::server, "dorv-host");
        response->set(http::field::content_type, type);
        // The page can carry the token in its text and its address, so it should not stay in a
        // cache; the referrer policy below keeps the address out of other requests.
        response->set(http::field::cache_control, "no-store");
        response->set("X-Content-Type-Options", "nosniff");
        response->set("Referrer-Policy", "no-referrer");
        // One inline style is let through by its hash: the stylesheet d3-flame-graph
        // 5.0.0 (pinned in web/package-lock.json) adds to the page as it loads;
        // another version says so in the console, which the page tests read.
        response->set("Content-Security-Policy",
                      "default-src 'self'; style-src 'self' "
                      "'sha256-PjPkXjWPssRCMzB6p5SnF25xrwIH7ThbVHWlE+SG1DE='; "
                      "connect-src 'self' ws://" +
                          std::string(request[http::field::host]) + "; frame-ancestors 'none'");
        // Anything but a 200 closes the connection, so a caller refused for its token cannot try
        // again on the same one.
        response->keep_alive(request.keep_alive() && status == http::status::ok);
        const bool head = request.method() == http::verb::head;
        response->body() = std::move(body);
        // Sets Content-Length from the body, so it must come before the body is cleared: HEAD then
        // reports the length GET would have.
        response->prepare_payload();
        if (head) response->body().clear();
        write(response, head);
    }

    void refuse(http::status status, std::string body) {
        // No parsed request exists after a read error, so an empty one gives respond what it
        // needs: version 11, meaning HTTP/1.1, and no keep-alive.
        http::request<http::string_body> none;
        none.version(11);
        none.keep_alive(false);
        respond(none, status, std::move(body), "text/plain");
    }

    void write(std::shared_ptr<http::response<http::string_body>> response, bool head) {
        stream_.expires_after(request_time);
        // Holds both the session and the response until the write ends, since the write only
        // refers to the response.
        auto done = [self = shared_from_this(), response](beast::error_code ec, size_t) {
            if (ec) return;
            if (!response->keep_alive()) {
                beast::error_code ignored;
                // Ends only the sending side, so the peer can read the whole response and then
                // sees the end of the stream.
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->read_next();
        };
        if (head) {
            // A header-only write needs a serializer that lives until it completes, so the handler
            // holds it.
            auto serializer =
                std::make_shared<http::response_serializer<http::string_body>>(*response);
            http::async_write_header(
                stream_, *serializer,
                [serializer, done](beast::error_code ec, size_t n) mutable { done(ec, n); });
        } else {
            http::async_write(stream_, *response, done);
        }
    }

    beast::tcp_stream stream_;
    std::shared_ptr<WebServer::Shared> shared_;
    bool proven_ = false;
    // Lasts across requests, because a read may take in the start of the next one.
    beast::flat_buffer buffer_{header_cap};
    std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

WebServer::WebServer(asio::io_context& io, Core& core)
    : acceptor_(io), shared_(std::make_shared<Shared>()) {
    shared_->core = &core;
}

// Sessions may live on after the server, and close() is what tells them the core is no longer
// theirs to use.
WebServer::~WebServer() { close(); }

// Sessions look these up when they need them: new extra methods apply to open pages from their
// next message, while a new hello reaches only pages opened later.
void WebServer::set_extra_methods(Extra extra) { shared_->extra = std::move(extra); }
void WebServer::set_hello(json::object params) { shared_->hello = std::move(params); }
void WebServer::set_on_page(std::function<void()> on_page) {
    shared_->on_page = std::move(on_page);
}

void WebServer::broadcast(const json::object& notification) {
    auto& pages = shared_->pages;
    // The only place where closed pages are taken off the list.
    std::erase_if(pages, [](const std::weak_ptr<void>& p) { return p.expired(); });
    const auto text = std::make_shared<const std::string>(json::serialize(notification));
    // Walks a copy, so a change to the list during a send cannot upset the loop. Each page is
    // locked while it is sent to, and all share the one text.
    for (const auto& weak : std::vector<std::weak_ptr<void>>(pages))
        if (auto page = weak.lock()) static_cast<WsSession*>(page.get())->send(text);
}

bool WebServer::listen(uint16_t port, std::string* error) {
    token_ = random_token();
    // Must be set before accept(): until then the shared token is empty and would equal a missing
    // one.
    shared_->token = token_;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    boost::system::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    // Lets a restarted host bind the port while old connections on it are still winding down.
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(16, ec);
    if (!ec)
        fcntl(acceptor_.native_handle(), F_SETFD,
              FD_CLOEXEC);  // the program gets none of the host's sockets
    if (ec) {
        *error = "127.0.0.1:" + std::to_string(port) + ": " + ec.message();
        return false;
    }
    // Port 0 lets the system choose, so the real number is read back for address(), which is of
    // use only after a successful listen.
    port_ = acceptor_.local_endpoint().port();
    shared_->port = port_;
    accept();
    return true;
}

std::string WebServer::address() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

void WebServer::close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // Open pages are not closed here: each ends at its next message, when take finds no core.
    shared_->core = nullptr;
}

void WebServer::accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (!ec) {
            auto& unproven = shared_->unproven;
            // Clears out the sessions that ended or showed the token, so only waiting ones count
            // towards the cap.
            std::erase_if(unproven, [](const std::weak_ptr<void>& w) {
                auto session = w.lock();
                return !session || static_cast<HttpSession*>(session.get())->proven();
            });
            // New connections join at the back, so the front is the oldest. With 64 waiting, the
            // next one closes that and takes its place.
            if (unproven.size() >= unproven_cap) {
                if (auto oldest = unproven.front().lock())
                    static_cast<HttpSession*>(oldest.get())->evict();
                unproven.pop_front();
            }
            auto session = std::make_shared<HttpSession>(std::move(socket), shared_);
            unproven.push_back(session);
            // The pending read is what keeps the session alive once this handler returns, as the
            // list holds it weakly.
            session->read_next();
        }
        accept();
    });
}

}  // namespace dorv::host
