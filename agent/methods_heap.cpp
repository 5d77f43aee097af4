// The allocation registry grouped by type, and the method heap/get. Type
// names are read where the registry points: compiled code keeps them for
// the life of the process. The registry gives its groups in the slot order
// of their first blocks, which moves with every address the program gets;
// what is sent is sorted, largest first (bytes descending, then the type
// name's bytes), so that one program shows the same listing on every run.
// The groups that do not fit the listing's budget are counted in "more".

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <numeric>
#include <string_view>

#include "session.h"

namespace dorv::agent {

namespace {

// Parallel columns filled by one reg_by_type call: index k in all four arrays describes the same
// type, so they must keep the same length.
struct Groups {
    std::array<int64_t, heap_group_cap> counts;
    std::array<int64_t, heap_group_cap> bytes;
    std::array<const char*, heap_group_cap> names;
    std::array<int64_t, heap_group_cap> lens;
};

// An absent "live" means live blocks only; a present value that is not a boolean, null included,
// is refused rather than defaulted.
void get(Call& call) {
    bool live = true;
    if (const auto* v = call.params.if_contains("live")) {
        if (!v->is_bool()) return call.fail(wire::invalid_params, "\"live\" must be true or false");
        live = v->as_bool();
    }
    call.result = read_heap(live);
}

constexpr MethodEntry methods[] = {{"heap/get", get}};

}  // namespace

json::object read_heap(bool live_only) {
    json::object out;
    out["live"] = live_only;
    out["registry"] = rd().reg_enabled() != 0;
    out["overflowed"] = rd().reg_overflowed() != 0;
    auto groups = std::make_unique<Groups>();
    int64_t torn = 0;
    const int64_t found =
        rd().reg_by_type(live_only ? 1 : 0, groups->counts.data(), groups->bytes.data(),
                         groups->names.data(), groups->lens.data(), heap_group_cap, &torn);
    if (found < 0) {
        out["unreadable"] = torn > 0 ? "slots were being written throughout"
                                     : "the table was being rearranged throughout";
        return out;
    }
    const int64_t held = found < heap_group_cap ? found : heap_group_cap;
    auto name_of = [&](int64_t k) {
        return std::string_view(groups->names[k], static_cast<size_t>(groups->lens[k]));
    };
    std::array<int64_t, heap_group_cap> order;
    std::iota(order.begin(), order.begin() + held, int64_t{0});
    std::sort(order.begin(), order.begin() + held, [&](int64_t a, int64_t b) {
        if (groups->bytes[a] != groups->bytes[b]) return groups->bytes[a] > groups->bytes[b];
        return name_of(a) < name_of(b);
    });
    json::array list;
    int64_t blocks = 0, bytes = 0;
    size_t listed_bytes = 0;
    for (const int64_t k : std::span(order.data(), static_cast<size_t>(held))) {
        json::object group;
        wire::put_text(group, "type", name_of(k));
        group["count"] = groups->counts[k];
        group["bytes"] = groups->bytes[k];
        listed_bytes += json::serialize(group).size() + 1;
        if (listed_bytes > heap_listing_budget) break;
        blocks += groups->counts[k];
        bytes += groups->bytes[k];
        list.push_back(std::move(group));
    }
    out["more"] = found - static_cast<int64_t>(list.size());
    out["groups"] = std::move(list);
    out["blocks"] = blocks;
    out["bytes"] = bytes;
    return out;
}

std::span<const MethodEntry> heap_methods() { return methods; }

}  // namespace dorv::agent
