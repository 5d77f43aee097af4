// The command-line views' connection to the host, and their shared options.
#include "cli/client.h"

#include <cstdio>

#include "common/rundir.h"

namespace dorv::host {

namespace asio = boost::asio;

namespace {

// The program's end, which a follower must see whatever it asked to drop.
bool is_end(const json::object& message) {
    // at() throws when there is no method, so callers test contains("method") first, as call()
    // does.
    const json::value& method = message.at("method");
    return method == "exited" || method == "trap";
}

}  // namespace

// An empty socket leaves the choice of path to find_host(), and an empty path from that ends the
// attempt. On success conn_ is set and its reading started, but lines are handled only while a
// later call runs io_: the client has no thread for it.
bool Client::connect(const std::string& socket, std::string* error) {
    std::string path = socket;
    if (path.empty()) {
        path = find_host(error);
        if (path.empty()) return false;
    }
    boost::system::error_code ec;
    wire::LineConn::socket_type sock(io_);
    sock.connect(asio::local::stream_protocol::endpoint(path), ec);
    if (ec) {
        *error = "cannot reach the host at " + path + ": " + ec.message();
        return false;
    }
    // The host may answer with a history or a heap listing of many MiB, and
    // what a view sends is one request at a time.
    conn_ = std::make_shared<wire::LineConn>(
        std::move(sock), wire::LineConn::Limits{wire::client_line_cap, wire::client_line_cap});
    // Lines that do not parse, or are not objects, are dropped here, so whoever takes from inbox_
    // can count on objects. The handler holds this, so the Client must stay in place while conn_
    // can call it.
    conn_->on_line = [this](std::string_view line) {
        boost::system::error_code parse_ec;
        json::value v = json::parse(line, parse_ec);
        if (!parse_ec && v.is_object()) inbox_.push_back(std::move(v.as_object()));
    };
    conn_->start();
    return true;
}

// Runs the loop until a message is read or the connection ends.
bool Client::read_message(json::object* message) {
    // The inbox is tested before the connection, so messages read before a close are still handed
    // out; false comes only once it is empty.
    while (inbox_.empty())
        if (!conn_ || !conn_->is_open() || io_.run_one() == 0) return false;
    *message = std::move(inbox_.front());
    inbox_.pop_front();
    return true;
}

bool Client::call(std::string_view method, json::object params, json::object* response,
                  bool drop_notes) {
    const int64_t id = send(method, std::move(params));
    if (id == 0) return false;
    json::object message;
    // Answers are matched by id: while 4 is awaited, a late answer to 3 is discarded. Messages
    // with a method are never taken for an answer.
    while (read_message(&message)) {
        if (message.contains("method")) {
            if (!drop_notes || is_end(message)) kept_.push_back(std::move(message));
            continue;
        }
        const auto* got = message.if_contains("id");
        if (got && got->is_int64() && got->as_int64() == id) {
            *response = std::move(message);
            return true;
        }
    }
    return false;
}

int64_t Client::send(std::string_view method, json::object params) {
    // Ids start at 1 and rise, which leaves 0 free to mean that nothing was sent.
    const int64_t id = next_id_++;
    if (!conn_ || !conn_->send(json::serialize(wire::request(id, method, std::move(params)))))
        return 0;
    io_.poll();  // under way before the caller waits on the socket
    return id;
}

bool Client::take_available(const std::function<void(json::object)>& each) {
    io_.poll();
    while (!inbox_.empty()) {
        // The message leaves the inbox before the callback runs, since the callback may call
        // send(), which polls io_ and can append more; this loop then takes those too.
        json::object message = std::move(inbox_.front());
        inbox_.pop_front();
        each(std::move(message));
    }
    return conn_ && conn_->is_open();
}

bool Client::next(json::object* message) {
    // Kept notifications came before an answer already returned, hence before anything now in
    // inbox_; taking them first keeps the order of arrival.
    if (!kept_.empty()) {
        *message = std::move(kept_.front());
        kept_.pop_front();
        return true;
    }
    while (read_message(message))
        if (message->contains("method")) return true;
    return false;
}

bool connect_or_say(Client& client, const std::string& socket) {
    std::string error;
    if (client.connect(socket, &error)) return true;
    say("%s", error.c_str());
    return false;
}

bool call_or_say(Client& client, std::string_view method, json::object params, json::value* result,
                 bool drop_notes) {
    json::object response;
    if (!client.call(method, std::move(params), &response, drop_notes)) {
        say("the host closed the connection");
        return false;
    }
    if (wire::error_of(response)) {
        say("%s: %s", std::string(method).c_str(), wire::error_message(response).c_str());
        return false;
    }
    *result = response.contains("result") ? response.at("result") : json::value(nullptr);
    return true;
}

int lost_the_end() {
    say("the host closed the connection before the program ended: what came last was not seen");
    return 1;
}

void print_json(const json::value& v) {
    const std::string text = wire::line(v);
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

std::string text_of(const json::object& obj, std::string_view key) {
    return wire::get_text(obj, key);
}

}  // namespace dorv::host
