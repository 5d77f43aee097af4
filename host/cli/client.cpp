// The command-line views' connection to the host, and their shared options.
#include "cli/client.h"

#include <cstdio>

#include "common/rundir.h"

namespace dorv::host {

namespace asio = boost::asio;

Client::Client() : socket_(io_) {}

bool Client::connect(const std::string& socket, std::string* error) {
    std::string path = socket;
    if (path.empty()) {
        path = find_host(error);
        if (path.empty()) return false;
    }
    boost::system::error_code ec;
    socket_.connect(asio::local::stream_protocol::endpoint(path), ec);
    if (ec) {
        *error = "cannot reach the host at " + path + ": " + ec.message();
        return false;
    }
    return true;
}

bool Client::read_message(json::object* message) {
    for (;;) {
        std::string_view line;
        while (in_.next(&line)) {
            boost::system::error_code ec;
            json::value v = json::parse(line, ec);
            if (ec || !v.is_object()) continue;
            *message = std::move(v.as_object());
            return true;
        }
        if (in_.overflowed()) return false;
        char buf[65536];
        boost::system::error_code ec;
        const size_t n = socket_.read_some(asio::buffer(buf), ec);
        if (ec) return false;
        in_.append(buf, n);
    }
}

bool Client::call(std::string_view method, json::object params, json::object* response,
                  bool drop_notes) {
    const int64_t id = next_id_++;
    const std::string request = wire::line(wire::request(id, method, std::move(params)));
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(request), ec);
    if (ec) return false;
    json::object message;
    while (read_message(&message)) {
        if (message.contains("method")) {
            if (!drop_notes) kept_.push_back(std::move(message));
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
    const int64_t id = next_id_++;
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(wire::line(wire::request(id, method, std::move(params)))),
                ec);
    return ec ? 0 : id;
}

bool Client::take_available(const std::function<void(json::object)>& each) {
    char buf[65536];
    boost::system::error_code ec;
    const size_t n = socket_.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::interrupted) return true;
    if (ec) return false;
    in_.append(buf, n);
    std::string_view line;
    while (in_.next(&line)) {
        json::value v = json::parse(line, ec);
        if (!ec && v.is_object()) each(std::move(v.as_object()));
    }
    return !in_.overflowed();
}

bool Client::next(json::object* message) {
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
