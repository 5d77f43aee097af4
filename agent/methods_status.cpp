// The method status: what the program's development records hold right now
// and what the agent is doing for its host.
#include <dorv/dev_reg.h>
#include <dorv/dev_watch.h>
#include <unistd.h>

#include "session.h"

namespace dorv::agent {

namespace {

void status(Call& call) {
    json::object out;
    out["pid"] = static_cast<int64_t>(getpid());
    out["protocol"] = wire::protocol_version;
    out["watching"] = dorv_dev_watch_enabled() != 0;
    out["watch_count"] = dorv_dev_watch_count();
    out["watch_overflowed"] = dorv_dev_watch_overflowed() != 0;
    out["result_number"] = result_number();
    out["registry"] = dorv_dev_reg_enabled() != 0;
    out["registry_overflowed"] = dorv_dev_reg_overflowed() != 0;
    // A snapshot: read without the table's protocol, it may miss or double
    // an entry written at this moment.
    out["blocks_live"] = dorv_dev_reg_count(1);
    out["agent"] = call.session.counters();
    call.result = std::move(out);
}

constexpr MethodEntry methods[] = {{"status", status}};

}  // namespace

std::span<const MethodEntry> status_methods() { return methods; }

}  // namespace dorv::agent
