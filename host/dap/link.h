// The adapter's road to a host, the same for both ways a session begins:
// at launch the adapter is a host itself and a view of its own core; at
// attach it is a view of another host, over that host's socket. Either way
// it speaks the views' JSON-RPC methods and hears their notifications, so
// every request handler is written once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/core.h"

namespace dorv::host {

class HostLink {
  public:
    using Reply = std::function<void(const json::object& response)>;
    virtual ~HostLink() = default;
    // One request; done gets the JSON-RPC response (result or error).
    virtual void call(std::string_view method, json::object params, Reply done) = 0;
    virtual void close() = 0;
    std::function<void(const json::object& notification)> on_notification;
    std::function<void()> on_closed;  // the host went away (attach only)
};

// A view of core, in this process.
std::unique_ptr<HostLink> local_link(Core& core);
// A view of the host listening at socket; null with *error when it cannot
// be reached.
std::unique_ptr<HostLink> remote_link(asio::io_context& io, const std::string& socket,
                                      std::string* error);

// The message of a JSON-RPC error response; nothing for a result.
std::optional<std::string> error_of(const json::object& response);

}  // namespace dorv::host
