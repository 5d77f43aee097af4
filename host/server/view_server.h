// Serves views on the host's own socket: one JSON-RPC session per view,
// peers of this user only. The methods are listed in README.md.
#pragma once

#include <memory>
#include <string>

#include "server/core.h"

namespace dorv::host {

class ViewServer {
  public:
    ViewServer(asio::io_context& io, Core& core);
    // Listens at path (mode 0600); false with *error on failure.
    bool listen(const std::string& path, std::string* error);
    void close();

  private:
    void accept();
    asio::io_context& io_;
    Core& core_;
    local::acceptor acceptor_;
};

// One request of a view, answered through reply.
void serve_view_request(Core& core, int view, ViewWants& wants, const json::object& request,
                        std::function<void(json::object)> reply);
// One message of a view as it came (a line, a WebSocket frame): parsed,
// checked, served; every fault is answered with its JSON-RPC error. reply
// gets each answer as JSON text, its id written as the view wrote it.
void serve_view_message(Core& core, int view, ViewWants& wants, std::string_view text,
                        std::function<void(std::string)> reply);

}  // namespace dorv::host
