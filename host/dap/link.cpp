/*
 * Carries JSON-RPC requests from the adapter to a host, and answers and notifications back, by one
 * of two routes behind the same interface. One calls into a Core of this process; the other writes
 * lines to a local socket and finds the waiting caller by the id in the response. on_notification
 * and on_closed are looked up when an event comes, so a caller sets them on the link it was
 * handed.
 */
#include "dap/link.h"

#include <map>

#include "protocol/line_conn.h"
#include "server/view_server.h"

namespace dorv::host {

namespace {

class LocalLink final : public HostLink {
  public:
    explicit LocalLink(Core& core) : core_(core) {
        // The callback holds this, so the view must not outlive the link; the destructor's close()
        // removes it.
        view_ = core_.add_view([this](const Note& note) {
            if (on_notification) on_notification(note.message);
        });
    }
    ~LocalLink() override { close(); }

    void call(std::string_view method, json::object params, Reply done) override {
        const json::object request = wire::request(next_id_++, method, std::move(params));
        serve_view_request(core_, view_, wants_, request,
                           [done = std::move(done)](json::object response) { done(response); });
    }

    void close() override {
        // Zero means the view is already removed, so an explicit close() followed by the
        // destructor removes it once.
        if (view_ != 0) core_.remove_view(view_);
        view_ = 0;
    }

  private:
    Core& core_;
    int view_ = 0;
    ViewWants wants_;
    int64_t next_id_ = 1;
};

class RemoteLink final : public HostLink {
  public:
    explicit RemoteLink(local::socket socket)
        : conn_(std::make_shared<LineConn>(
              std::move(socket), LineConn::Limits{wire::client_line_cap, wire::client_line_cap})) {
        conn_->on_line = [this](std::string_view line) { take(line); };
        conn_->on_close = [this] {
            // Answers each request still in flight with an error under its own id, so no caller
            // waits for a response that cannot come.
            for (auto& [id, done] : waiting_)
                done(wire::error_response(id, wire::program_gone, "the host went away"));
            waiting_.clear();
            if (on_closed) on_closed();
        };
        conn_->start();
    }
    ~RemoteLink() override { close(); }

    void call(std::string_view method, json::object params, Reply done) override {
        // No line can answer once the connection is closed, so the caller hears at once; no number
        // was taken, hence the null id.
        if (!conn_->is_open())
            return done(wire::error_response(nullptr, wire::program_gone, "the host went away"));
        const int64_t id = next_id_++;
        waiting_.emplace(id, std::move(done));
        conn_->send(json::serialize(
            wire::request(id, method, std::move(params))));  // the connection adds the newline
    }

    void close() override {
        // Cleared first, so that closing from this side cannot run the handler, which uses this;
        // requests still waiting get no reply.
        conn_->on_close = nullptr;
        conn_->close();
    }

  private:
    void take(std::string_view line) {
        boost::system::error_code ec;
        json::value v = json::parse(line, ec);
        if (ec || !v.is_object()) return;
        json::object& message = v.as_object();
        if (const auto* method = message.if_contains("method"); method && method->is_string()) {
            if (!message.contains("params") || !message.at("params").is_object())
                message["params"] = json::object{};
            if (on_notification) on_notification(message);
            return;
        }
        const auto* id = message.if_contains("id");
        if (id == nullptr || !id->is_int64()) return;
        const auto it = waiting_.find(id->as_int64());
        if (it == waiting_.end()) return;
        // Taken out before the call, since done may send another request and change waiting_; a
        // second response with the same id then finds no entry.
        Reply done = std::move(it->second);
        waiting_.erase(it);
        done(message);
    }

    std::shared_ptr<LineConn> conn_;
    std::map<int64_t, Reply> waiting_;
    int64_t next_id_ = 1;
};

}  // namespace

std::unique_ptr<HostLink> local_link(Core& core) { return std::make_unique<LocalLink>(core); }

std::unique_ptr<HostLink> remote_link(asio::io_context& io, const std::string& socket,
                                      std::string* error) {
    local::socket s(io);
    boost::system::error_code ec;
    s.connect(local::endpoint(socket), ec);
    if (ec) {
        *error = "cannot reach the host at " + socket + ": " + ec.message();
        return nullptr;
    }
    return std::make_unique<RemoteLink>(std::move(s));
}

std::optional<std::string> error_of(const json::object& response) {
    if (response.if_contains("error") == nullptr) return std::nullopt;
    return wire::error_message(response);
}

}  // namespace dorv::host
