// The views' socket and the methods a view can call. Reads that the agent
// can answer fresh (watch/get, result/get, heap/get, and status's agent
// part) go to the agent while the program runs; afterwards they come from
// what the core kept.
#include "server/view_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "server/peer.h"

namespace dorv::host {

namespace {

// The whole list must be good: one item that is not a string or not a known topic fails the call.
// Names before the bad one are already in *bits by then, so a caller must not use it after false.
// A repeated name sets the same bit again, and an empty list succeeds with 0.
bool topic_bits(const json::value* list, unsigned* bits, bool all_by_default) {
    *bits = 0;
    if (list == nullptr) {
        // Only unsubscribe passes all_by_default as true: without a list it drops all five topics,
        // while subscribe has to name what it wants.
        if (!all_by_default) return false;
        *bits = Topic::watches | Topic::results | Topic::heap | Topic::output | Topic::profile;
        return true;
    }
    if (!list->is_array()) return false;
    for (const auto& item : list->as_array()) {
        if (!item.is_string()) return false;
        const unsigned bit = protocol::topic_bit(item.as_string());
        if (bit == 0) return false;
        *bits |= bit;
    }
    return true;
}

// An optional interval within its limits; false on anything else.
bool read_ms(const json::object& params, const protocol::Interval& interval, int* out) {
    const auto* v = params.if_contains(interval.key);
    // An absent key leaves *out alone, so a second subscribe changes just the intervals it names
    // and keeps the others.
    if (v == nullptr) return true;
    // The range is checked on the 64-bit value, before the cast to int, so a huge number cannot
    // wrap into the limits. A number written as 100.0 parses as a double and is refused too.
    if (!v->is_int64() || v->as_int64() < interval.lo || v->as_int64() > interval.hi) return false;
    *out = static_cast<int>(v->as_int64());
    return true;
}

// The switch has no default, so a compiler with switch warnings can point at a role added without
// a name here.
constexpr std::string_view role_name(protocol::Role role) {
    switch (role) {
        case protocol::Role::agent: return "agent";
        case protocol::Role::host: return "host";
        case protocol::Role::relayed: return "relayed";
        case protocol::Role::from_agent: return "from_agent";
        case protocol::Role::from_host: return "from_host";
    }
    return "";
}

// describe's answer: the protocol's table as it stands in protocol/methods.h.
json::object describe() {
    json::array list;
    for (const protocol::Message& m : protocol::messages) {
        json::array ps;
        for (const protocol::Param& p : m.params) {
            json::object param{{"name", p.name}};
            if (!p.note.empty()) param["note"] = p.note;
            // Only a parameter with a range gets min, max and default, so a reader of the answer
            // must expect them to be absent.
            if (p.range) {
                param["min"] = p.range->lo;
                param["max"] = p.range->hi;
                param["default"] = p.range->fallback;
            }
            ps.push_back(std::move(param));
        }
        list.push_back(json::object{{"name", m.name},
                                    {"role", role_name(m.role)},
                                    {"params", std::move(ps)},
                                    {"doc", m.doc}});
    }
    return {{"protocol", wire::protocol_version}, {"messages", std::move(list)}};
}

}  // namespace

void serve_view_request(Core& core, int view, ViewWants& wants, const json::object& request,
                        std::function<void(json::object)> reply) {
    // Copied, because an answer may be sent after this function has returned and the request is
    // gone. A request without an id is given null here.
    const json::value id = request.contains("id") ? request.at("id") : json::value(nullptr);
    // The request's shape must have been checked already, as serve_view_message does with
    // wire::request_fault: without "method", at() throws.
    const std::string method(request.at("method").as_string());
    static const json::object no_params;
    const auto* p = request.if_contains("params");
    const json::object& params = p ? p->as_object() : no_params;
    // ok and fail capture by reference, so they may only be called before this function returns.
    // Answers that come later use lambdas holding their own copies of id and reply.
    auto ok = [&](json::value result) { reply(wire::response(id, std::move(result))); };
    auto fail = [&](int code, std::string_view why) { reply(wire::error_response(id, code, why)); };
    // Relays the agent's answer with the view's own id.
    auto relay = [id, reply](const json::object& response) {
        // The response is const and carries another id, so a copy is changed; its result or error
        // passes through untouched.
        json::object out = response;
        out["id"] = id;
        reply(std::move(out));
    };

    if (method == "status") {
        // The core's part is taken now and waits inside the callback until the agent's part
        // arrives.
        json::object mine = core.status();
        if (!core.agent_connected()) return ok(std::move(mine));
        core.call_agent("status", {},
                        [mine = std::move(mine), id, reply](const json::object& response) mutable {
                            // If the agent's response has no "result", the view still gets the
                            // core's part, just without agent_status.
                            if (const auto* r = response.if_contains("result"))
                                mine["agent_status"] = *r;
                            reply(wire::response(id, std::move(mine)));
                        });
        return;
    }
    if (method == "watch/get" || method == "result/get" || method == "heap/get") {
        // Checked ahead of the connected test, so a bad "live" gets the same error whether the
        // agent or the core would answer. The as_bool() further down relies on it.
        if (method == "heap/get") {
            const auto* live = params.if_contains("live");
            if (live && !live->is_bool())
                return fail(wire::invalid_params, "\"live\" must be true or false");
        }
        if (core.agent_connected()) return core.call_agent(method, params, relay);
        if (method == "watch/get") return ok(core.watches_snapshot());
        if (method == "result/get") return ok(core.latest_result());
        const auto* live = params.if_contains("live");
        // An absent "live" counts as true.
        return ok(core.heap_snapshot(!live || live->as_bool()));
    }
    // The rest of what the agent answers goes to it as it came.
    if (const auto* m = protocol::find(method, protocol::Role::relayed))
        return core.call_agent(method, m->params.empty() ? json::object{} : params, relay);
    if (method == "describe") return ok(describe());
    if (method == "stopped/get") {
        // A stop takes precedence: while there is one, neither the running or ended state nor a
        // postmortem is reported.
        if (!core.stopped().empty())
            return ok(json::object{{"state", "stopped"}, {"stop", core.stopped()}});
        json::object answer{{"state", core.ended() ? "ended" : "running"}};
        if (!core.postmortem().empty()) answer["postmortem"] = core.postmortem();
        return ok(std::move(answer));
    }
    if (method == "break/set") {
        const auto* v = params.if_contains("unhandled");
        if (v == nullptr || !v->is_bool())
            return fail(wire::invalid_params, "\"unhandled\" must be true or false");
        // Kept in the view's own wants as well, because a later subscribe starts from a copy of
        // them and would otherwise turn the flag back.
        wants.break_unhandled = v->as_bool();
        // The value is captured by copy, so the answer tells what this request set even if wants
        // has changed by the time the callback runs.
        core.set_wants(view, wants, [id, reply, on = wants.break_unhandled] {
            reply(wire::response(id, json::object{{"unhandled", on}}));
        });
        return;
    }
    if (method == "code/load") {
        const auto* path = params.if_contains("path");
        // Only the leading slash is checked here, not whether the file exists.
        if (path == nullptr || !path->is_string() || !path->as_string().starts_with("/"))
            return fail(wire::invalid_params,
                        "\"path\" must be the absolute path of a module version");
        return core.load_code(std::string(path->as_string()), relay);
    }
    if (method == "result/history") {
        uint64_t after = 0;
        if (const auto* a = params.if_contains("after")) {
            // A negative number must be refused before the cast: -1 would become
            // 18446744073709551615. Without "after" the value stays 0.
            if (!a->is_int64() || a->as_int64() < 0)
                return fail(wire::invalid_params, "\"after\" must be a result number");
            after = static_cast<uint64_t>(a->as_int64());
        }
        return ok(json::object{{"results", core.result_transcript(after)}});
    }
    if (method == "output/get") return ok(core.output_snapshot());
    if (method == "profile/get") return ok(core.profile.snapshot());
    if (method == "profile/reset")
        return core.reset_profile(
            [id, reply](const json::object&) { reply(wire::response(id, json::object{})); });
    if (method == "subscribe" || method == "unsubscribe") {
        unsigned bits = 0;
        if (!topic_bits(params.if_contains("topics"), &bits, method == "unsubscribe"))
            return fail(
                wire::invalid_params,
                "topics are \"watches\", \"results\", \"heap\", \"output\" and \"profile\"");
        // Changes go into a copy, so a request with a good watch interval but a bad heap interval
        // leaves the view's wants as they were.
        ViewWants next = wants;
        if (method == "subscribe") {
            // Topics add up: a view on heap that subscribes to watches then has both.
            next.topics |= bits;
            if (!read_ms(params, protocol::watch_interval, &next.watch_interval_ms) ||
                !read_ms(params, protocol::result_interval, &next.result_interval_ms) ||
                !read_ms(params, protocol::heap_interval, &next.heap_interval_ms) ||
                !read_ms(params, protocol::view_profile_rate, &next.profile_rate_hz))
                return fail(wire::invalid_params,
                            "intervals are whole milliseconds within their limits; profile_rate_hz "
                            "is 10 to 10000");
            if (const auto* live = params.if_contains("heap_live")) {
                if (!live->is_bool())
                    return fail(wire::invalid_params, "\"heap_live\" must be true or false");
                next.heap_live = live->as_bool();
            }
        } else {
            // Only the topic bits are cleared; the intervals and heap_live stay and apply again if
            // the view subscribes later.
            next.topics &= ~bits;
        }
        // Reached only once every check has passed. The session's copy and the one given to the
        // core must stay equal.
        wants = next;
        // Lists all topics the view has after the change, not just those named in the request. It
        // is built now but sent when the core calls back.
        json::object answer{{"topics", topic_names(next.topics)}, {"ended", core.ended()}};
        core.set_wants(view, next, [answer = std::move(answer), id, reply]() mutable {
            reply(wire::response(id, std::move(answer)));
        });
        return;
    }
    fail(wire::method_not_found, "no method " + method);
}

void serve_view_message(Core& core, int view, ViewWants& wants, std::string_view text,
                        std::function<void(std::string)> reply) {
    // A blank message gets no answer at all, not even a parse error.
    if (text.find_first_not_of(" \t") == std::string_view::npos) return;
    boost::system::error_code parse_ec;
    json::value message = json::parse(text, parse_ec);
    // Text that does not parse yields no id to repeat, so the error carries null.
    if (parse_ec) {
        return reply(json::serialize(
            wire::error_response(nullptr, wire::parse_error, "not JSON: " + parse_ec.message())));
    }
    // The message may be valid JSON but not an object, such as a list; id is then a null pointer.
    const json::value* id = message.is_object() ? message.as_object().if_contains("id") : nullptr;
    // Only a string, a number or null can be repeated as an id. With an object or list as id, the
    // errors below carry null.
    const bool id_usable = id && (id->is_string() || id->is_number() || id->is_null());
    // The answer carries the id as the view wrote it, not as it was parsed.
    const std::string id_text = id_usable ? wire::id_text(text) : std::string();
    auto answer = [reply, id_text](json::object response) {
        reply(wire::with_id(std::move(response), id_text));
    };
    // These two checks use answer rather than respond, so a faulty message is told so even if it
    // has no id.
    if (const char* fault = wire::request_fault(message))
        return answer(wire::error_response(id_usable ? *id : json::value(nullptr),
                                           wire::invalid_request, fault));
    // A number such as 1e999 does not fit a double, and infinity cannot be written as JSON.
    // Refusing it here keeps it from the core and the agent.
    if (!wire::all_finite(message))
        return answer(wire::error_response(id_usable ? *id : json::value(nullptr),
                                           wire::invalid_params,
                                           "a number in the request is out of range"));
    std::function<void(json::object)> respond = answer;
    // The method still runs, but its result or error is dropped. A written "id": null is
    // different: the pointer is set and the view gets an answer.
    if (id == nullptr) respond = [](json::object) {};  // a notification
    // Covers what is thrown during the call itself; callbacks that run later are outside this try.
    try {
        serve_view_request(core, view, wants, message.as_object(), respond);
    } catch (const std::exception& e) {
        respond(wire::error_response(id_usable ? *id : json::value(nullptr), wire::internal_error,
                                     e.what()));
    }
}

ViewServer::ViewServer(asio::io_context& io, Core& core) : io_(io), core_(core), acceptor_(io) {}

bool ViewServer::listen(const std::string& path, std::string* error) {
    boost::system::error_code ec;
    // A socket left by a host that died is replaced; anything else at the
    // path is not ours to remove.
    struct stat st {};
    // lstat rather than stat, so a symbolic link is judged as itself and refused, even if it leads
    // to a socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = path + " exists and is not a socket";
            return false;
        }
        // The file alone does not tell a live socket from a leftover one. If a connect succeeds,
        // someone still listens there and the path must stay.
        local::socket probe(io_);
        boost::system::error_code probe_ec;
        probe.connect(local::endpoint(path), probe_ec);
        if (!probe_ec) {
            *error = path + " is in use by a running host";
            return false;
        }
        // bind fails while the path exists, so the leftover has to go first.
        unlink(path.c_str());
    }
    acceptor_.open(local::endpoint(path).protocol(), ec);
    // Each step runs only if the one before succeeded, so ec still holds the first failure for the
    // message.
    if (!ec) acceptor_.bind(local::endpoint(path), ec);
    if (!ec) acceptor_.listen(16, ec);
    if (ec) {
        *error = path + ": " + ec.message();
        return false;
    }
    // Has to follow bind, which creates the file. The mode is not the only barrier: accept()
    // compares the peer's uid as well.
    chmod(path.c_str(), 0600);
    fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);  // not inherited by the program
    accept();
    return true;
}

void ViewServer::close() {
    boost::system::error_code ignored;
    // Cancels the pending accept. Views already connected are not closed here.
    acceptor_.close(ignored);
}

void ViewServer::accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, local::socket socket) {
        // After a cancel the first test returns without touching any member. The second covers an
        // accept that had completed just before close().
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (!ec) {
            const Peer peer = peer_of(socket.native_handle());
            // A peer whose uid cannot be found is refused like a foreign one, and shows as -1 in
            // the message.
            if (!peer.known || peer.uid != getuid()) {
                fprintf(stderr,
                        "dorv-host: refused a view of uid %d: only this user's views are served\n",
                        peer.known ? static_cast<int>(peer.uid) : -1);
            } else {
                auto conn = std::make_shared<LineConn>(
                    std::move(socket), LineConn::Limits{wire::request_line_cap, view_queue_cap});
                // The callbacks hold the connection weakly: a strong pointer in its own on_line
                // would keep it alive forever, and one in the core would keep it after it closed.
                std::weak_ptr<LineConn> weak = conn;
                const int view = core_.add_view(
                    [weak](const Note& note) {
                        if (auto c = weak.lock()) c->send(note.text);
                    },
                    {},
                    [weak] {
                        auto c = weak.lock();
                        return c ? c->queued() : 0;
                    });
                // Shared with on_line, so the view's wants last from one request to the next.
                auto wants = std::make_shared<ViewWants>();
                Core* core = &core_;
                // Undoes add_view. The core is held as a plain pointer, so it must outlive the
                // connections.
                conn->on_close = [core, view] { core->remove_view(view); };
                conn->on_line = [core, view, wants, weak](std::string_view text) {
                    serve_view_message(*core, view, *wants, text, [weak](std::string response) {
                        if (auto c = weak.lock()) c->send(std::move(response));
                    });
                };
                // Started last, when both handlers are in place, so no line can arrive without
                // one.
                conn->start();
            }
        }
        // Armed again after a refusal or an error too; otherwise one bad connection would end the
        // listening.
        accept();
    });
}

}  // namespace dorv::host
