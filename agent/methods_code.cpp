// The methods code/load and code/versions: loading a new version of the
// program's code on the agent's thread, and what has been loaded. The
// loader is the resident program's (loader_ops.h), found by name in the
// program; a program without one has no code to replace. Once a loaded
// version waits, a timer looks every few milliseconds whether the program
// thread has switched to it and then tells the host (code/switched).
#include <dlfcn.h>
#include <dorv/dev_poll.h>

#include <memory>

#include "loader_ops.h"
#include "protocol/manifest.h"
#include "poll_point.h"
#include "session.h"

namespace dorv::agent {

namespace {

constexpr std::chrono::milliseconds switch_look_every{5};

const DorvLoaderOps* loader() {
    static const DorvLoaderOps* const ops = [] {
        const auto* found =
            static_cast<const DorvLoaderOps*>(dlsym(RTLD_DEFAULT, "dorv_loader_ops"));
        return found != nullptr && found->size >= sizeof(DorvLoaderOps) ? found : nullptr;
    }();
    return ops;
}

void code_waiting() { loader()->code_waiting(); }

json::object describe(const DorvVersionInfo& v) {
    manifest::Manifest m;
    std::string ignored;
    manifest::parse(v.manifest, &m, &ignored);  // the loader parsed it before it kept it
    json::array entries;
    for (const manifest::Entry& e : m.entries) {
        json::object entry{{"kind", manifest::kind_word(e.kind)}, {"size", e.size}};
        wire::put_text(entry, "name", e.name);
        entries.push_back(std::move(entry));
    }
    json::object out{{"module", v.module},
                     {"version", v.number},
                     {"running", v.running != 0},
                     {"entries", std::move(entries)}};
    wire::put_text(out, "path", v.path);
    return out;
}

void add_names(json::object& out, const DorvLoaderOps* ops) {
    out["names_used"] = ops->names_used();
    out["names_cap"] = ops->names_cap;
}

// Tells the host once the program thread runs version index, unless a newer
// load came first. Each pending wait holds the watch; nothing else does, so
// it goes when the wait ends or the agent's loop is torn down.
uint64_t latest_load = 0;

struct SwitchWatch : std::enable_shared_from_this<SwitchWatch> {
    SwitchWatch(Session& s, int64_t i, uint64_t before, uint64_t number)
        : session(s), timer(s.context()), index(i), switches_before(before), load_number(number) {}
    Session& session;
    asio::steady_timer timer;
    int64_t index;
    uint64_t switches_before, load_number;

    void look() {
        timer.expires_after(switch_look_every);
        timer.async_wait(
            [self = shared_from_this()](boost::system::error_code ec) { self->seen(ec); });
    }
    void seen(boost::system::error_code ec) {
        DorvVersionInfo v{};
        if (ec || !session.is_open() || latest_load != load_number ||
            !loader()->version_info(index, &v))
            return;
        const uint64_t switches = loader()->switches();
        if (!v.running || switches <= switches_before) return look();
        json::object params{{"module", v.module}, {"version", v.number}, {"switches", switches}};
        wire::put_text(params, "path", v.path);
        session.tell(wire::notification("code/switched", std::move(params)));
    }
};

void look_for_switch(Session& session, int64_t index, uint64_t switches_before,
                     uint64_t load_number) {
    latest_load = load_number;
    std::make_shared<SwitchWatch>(session, index, switches_before, load_number)->look();
}

void load(Call& call) {
    const auto* path = call.params.if_contains("path");
    if (path == nullptr || !path->is_string() || path->as_string().empty())
        return call.fail(wire::invalid_params, "\"path\" must name a module version file");
    const DorvLoaderOps* ops = loader();
    if (ops == nullptr)
        return call.fail(
            wire::code_refused,
            "this program was not started by dorv-resident, so it has no code to replace");
    on_poll(DORV_DEV_POLL_RELOAD, code_waiting);
    const uint64_t before = ops->switches();
    char why[1024] = {};
    int32_t again = 0;
    const int64_t index =
        ops->load(std::string(path->as_string()).c_str(), why, sizeof why, &again);
    DorvVersionInfo v{};
    if (index < 0 || !ops->version_info(index, &v)) return call.fail(wire::code_refused, why);
    static uint64_t loads = 0;
    look_for_switch(call.session, index, before, ++loads);
    json::object out = describe(v);
    out["again"] = again != 0;
    out["waiting"] = true;
    add_names(out, ops);
    call.result = std::move(out);
}

void list(Call& call) {
    const DorvLoaderOps* ops = loader();
    json::object out{{"loader", ops != nullptr}};
    json::array all;
    if (ops != nullptr) {
        for (int64_t i = 0, n = ops->version_count(); i < n; ++i) {
            DorvVersionInfo v{};
            if (ops->version_info(i, &v)) all.push_back(describe(v));
        }
        out["switches"] = ops->switches();
        add_names(out, ops);
    }
    out["versions"] = std::move(all);
    call.result = std::move(out);
}

constexpr MethodEntry methods[] = {{"code/load", load}, {"code/versions", list}};

}  // namespace

std::span<const MethodEntry> code_methods() { return methods; }

}  // namespace dorv::agent
