// dorv-host profile [--seconds N] [--rate HZ] [--folded] [--speedscope FILE]
//                   [--json] [--reset] [--socket PATH]
//
// Samples the running program's frames for N seconds (5 unless given; the
// program is never stopped for it) at HZ samples a second (1000 unless
// given, 10 to 10000) and prints each function's self share (samples in
// which it was the innermost frame) and total share (samples in which it
// was anywhere on the stack). --folded prints folded stacks instead
// ("outer;inner;leaf COUNT" lines), --json the profile as JSON, and
// --speedscope FILE writes a speedscope file too. --seconds 0 prints what
// the host has kept since the run started or was reset, as it does once the
// program has ended. --reset empties the host's profile first (every view's
// counts start again); alone, it only does that.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "commands.h"

#include "cli/client.h"
#include "common/say.h"
#include "common/profile.h"

namespace dorv::host {

namespace {

// Follows the topic until the batches span the window or the program ends.
bool sample_window(Client& client, const ProfileOptions& o, ProfileStore* store) {
    json::value result;
    json::object params{{"topics", {"profile"}}, {"profile_rate_hz", o.rate_hz}};
    if (!call_or_say(client, "subscribe", params, &result)) return false;
    if (result.at("ended").as_bool()) return false;
    const int64_t window_ms = o.seconds * 1000;
    int64_t spanned = 0;
    json::object message;
    while (spanned < window_ms && client.next(&message)) {
        const auto& method = message.at("method").as_string();
        if (method == "profile/samples") {
            const auto* p = message.if_contains("params");
            if (p && p->is_object() && store->take(p->as_object()))
                spanned += p->as_object().at("span_ms").to_number<int64_t>();
        } else if (method == "exited") {
            break;
        }
    }
    return true;
}

}  // namespace

int profile_command(const ViewOptions& o, const ProfileOptions& po) {
    Client client;
    if (!connect_or_say(client, o.socket)) return 1;
    json::value result;
    if (po.reset) {
        if (!call_or_say(client, "profile/reset", {}, &result)) return 1;
        if (!po.seconds_given && !po.folded && !o.json && po.speedscope.empty()) {
            say("profile: the counts start again");
            return 0;
        }
    }
    ProfileStore store;
    if (po.seconds == 0 || !sample_window(client, po, &store)) {
        // The host's own profile: asked for, or the program has ended.
        if (!call_or_say(client, "profile/get", {}, &result, true)) return 1;
        store = ProfileStore();
        store.take(result.as_object());
    }
    if (!po.speedscope.empty()) {
        std::ofstream out(po.speedscope, std::ios::binary | std::ios::trunc);
        out << json::serialize(store.speedscope("dorv-host profile")) << '\n';
        if (!out.good()) {
            say("profile: cannot write %s", po.speedscope.c_str());
            return 1;
        }
    }
    if (o.json) {
        json::object shown = store.snapshot();
        shown["functions"] = store.functions();
        print_json(shown);
    } else if (po.folded) {
        fputs(store.folded().c_str(), stdout);
    } else {
        fputs(store.text().c_str(), stdout);
    }
    fflush(stdout);
    return 0;
}

}  // namespace dorv::host
