// The methods code/load and code/versions: loading a new version of the
// program's code on the agent's thread, and what has been loaded. Once a
// loaded version waits, a timer looks every few milliseconds whether the
// program thread has switched to it and then tells the host (code/switched).
#include <dorv/dev_cells.h>

#include <memory>

#include "loader.h"
#include "session.h"

namespace dorv::agent {

namespace {

constexpr std::chrono::milliseconds switch_look_every{5};

json::object names_in_use() {
    return {{"names_used", dorv_dev_names_used()}, {"names_cap", DORV_DEV_NAME_SLOTS}};
}

json::object describe(const Version& v) {
    json::array entries;
    for (const manifest::Entry& e : v.manifest.entries) {
        json::object entry{{"kind", manifest::kind_word(e.kind)}, {"size", e.size}};
        wire::put_text(entry, "name", e.name);
        entries.push_back(std::move(entry));
    }
    json::object out{{"module", v.module}, {"version", v.number}, {"running", running_version() == &v},
                     {"entries", std::move(entries)}};
    wire::put_text(out, "path", v.path);
    return out;
}

// Tells the host once the program thread runs v, unless a newer load came first.
void look_for_switch(Session& session, const Version* v, uint64_t switches_before, uint64_t load_number) {
    static uint64_t latest_load = 0;
    latest_load = load_number;
    auto timer = std::make_shared<asio::steady_timer>(session.context());
    auto look = std::make_shared<std::function<void()>>();
    *look = [&session, v, switches_before, load_number, timer, look] {
        timer->expires_after(switch_look_every);
        timer->async_wait([&session, v, switches_before, load_number, timer, look](boost::system::error_code ec) {
            if (ec || !session.is_open() || latest_load != load_number) {
                *look = nullptr;  // breaks the cycle
                return;
            }
            if (running_version() == v && switch_count() > switches_before) {
                json::object params{{"module", v->module}, {"version", v->number}, {"switches", switch_count()}};
                wire::put_text(params, "path", v->path);
                session.tell(wire::notification("code/switched", std::move(params)));
                *look = nullptr;
                return;
            }
            (*look)();
        });
    };
    (*look)();
}

void load(Call& call) {
    const auto* path = call.params.if_contains("path");
    if (path == nullptr || !path->is_string() || path->as_string().empty())
        return call.fail(wire::invalid_params, "\"path\" must name a module version file");
    if (!loader_running())
        return call.fail(wire::code_refused,
                         "this program was not started by dorv-resident, so it has no code to replace");
    const uint64_t before = switch_count();
    const LoadAnswer answer = load_version(std::string(path->as_string()));
    if (answer.version == nullptr) return call.fail(wire::code_refused, answer.error);
    static uint64_t loads = 0;
    look_for_switch(call.session, answer.version, before, ++loads);
    json::object out = describe(*answer.version);
    out["again"] = answer.again;
    out["waiting"] = true;
    for (auto& [key, value] : names_in_use()) out[key] = value;
    call.result = std::move(out);
}

void list(Call& call) {
    json::array all;
    for (const Version* v : versions()) all.push_back(describe(*v));
    json::object out{{"loader", loader_running()}, {"versions", std::move(all)}, {"switches", switch_count()}};
    for (auto& [key, value] : names_in_use()) out[key] = value;
    call.result = std::move(out);
}

constexpr MethodEntry methods[] = {{"code/load", load}, {"code/versions", list}};

}  // namespace

std::span<const MethodEntry> code_methods() { return methods; }

}  // namespace dorv::agent
