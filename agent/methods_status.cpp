// The method status: what the program's development records hold right now
// and what the agent is doing for its host.
#include <unistd.h>

#include "session.h"

namespace dorv::agent {

namespace {

void status(Call& call) {
    json::object out;
    out["pid"] = static_cast<int64_t>(getpid());
    out["protocol"] = wire::protocol_version;
    out["watching"] = rd().watch_enabled() != 0;
    out["watch_count"] = rd().watch_count();
    out["watch_overflowed"] = rd().watch_overflowed() != 0;
    out["result_number"] = result_number();
    out["registry"] = rd().reg_enabled() != 0;
    out["registry_overflowed"] = rd().reg_overflowed() != 0;
    // A snapshot: read without the table's protocol, it may miss or double
    // an entry written at this moment.
    out["blocks_live"] = rd().reg_count(1);
    out["agent"] = call.session.counters();
    call.result = std::move(out);
}

constexpr MethodEntry methods[] = {{"status", status}};

}  // namespace

std::span<const MethodEntry> status_methods() { return methods; }

}  // namespace dorv::agent
