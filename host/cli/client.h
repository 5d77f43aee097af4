// The command-line views' side of the host's socket: connect (to --socket
// or the one running host), call a method and wait for its answer, then
// read notifications one by one. Blocking, on the protocol's connection
// run by a loop of the client's own; one view per process.
#pragma once

#include <boost/asio.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "commands.h"
#include "common/say.h"
#include "protocol/line_conn.h"
#include "protocol/wire.h"

namespace dorv::host {

namespace json = boost::json;

// What main.cpp's table reads for a view; each view uses its part.
struct ViewOptions {
    std::string socket;
    bool json = false;
    bool follow = false;
    int interval_ms = 0;   // 0: the host's default
    bool reset = false;    // watch --reset
    bool history = false;  // results --history
    bool all = false;      // heap --all
    bool wait = false;     // reload --wait
    std::string operand;   // restart's NAME or number, reload's MODULE.vN.so
};

class Client {
  public:
    bool connect(const std::string& socket, std::string* error);
    // The response to the request; notifications that come first are kept
    // for next() unless drop_notes (a snapshot's call, which covers them),
    // and the program's end (trap, exited) is kept even then. False when the
    // connection ends first.
    bool call(std::string_view method, json::object params, json::object* response,
              bool drop_notes = false);
    // The next notification; false at the end of the connection.
    bool next(json::object* message);

    // For a view with a loop of its own (the terminal view), which polls
    // fd(): sends a request without waiting (its id, or 0 when the host is
    // gone), and takes what has come, each whole message to each; false at
    // the end of the connection.
    int fd() { return conn_ ? conn_->native_handle() : -1; }
    int64_t send(std::string_view method, json::object params);
    bool take_available(const std::function<void(json::object)>& each);
    // Messages already read (a send runs the loop, which reads what has
    // come) and not yet taken: fd() may not be readable while they wait, so
    // the loop takes them without waiting on it.
    bool pending() const { return !inbox_.empty(); }

  private:
    bool read_message(json::object* message);
    boost::asio::io_context io_;
    std::shared_ptr<wire::LineConn> conn_;
    std::deque<json::object> inbox_;  // messages read, in order, not yet taken
    std::deque<json::object> kept_;   // notifications that came before an answer
    int64_t next_id_ = 1;
};

// Connects to --socket or the one running host; false after saying why.
bool connect_or_say(Client& client, const std::string& socket);

// A call whose error is said on stderr: the result, or null after saying why.
bool call_or_say(Client& client, std::string_view method, json::object params, json::value* result,
                 bool drop_notes = false);

// A follower whose connection ended before the program's end: said on
// standard error; the status to exit with (1), since the end was lost.
int lost_the_end();

// Prints one JSON value as a line on standard output.
void print_json(const json::value& v);
// Bytes from a message (text or base64) as they are.
std::string text_of(const json::object& obj, std::string_view key);

}  // namespace dorv::host
