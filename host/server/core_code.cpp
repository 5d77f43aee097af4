// The host's check of a new code version before the agent loads it: the
// version's files whole (the manifest beside it naming its module, the
// object of the size and SHA-256 it records; read on a thread of the
// core's own, never on the loop), the manifest against the manifests of
// every version the program has loaded (which the agent lists), and the
// names it would add against the room left in the program's name table. A version that would
// change a global's size or a name's kind is refused here, naming the
// global and both sizes, so that the runtime's own failure for it never
// ends the program; the agent checks again against the live table.
#include <boost/asio/post.hpp>
#include <map>

#include "server/core.h"
#include "protocol/manifest.h"
#include "protocol/module_files.h"

namespace dorv::host {

namespace {

// Warn when a load leaves the table this full, or fuller.
constexpr double near_full = 0.9;

json::object refused(std::string_view why) {
    return wire::error_response(nullptr, wire::code_refused, why);
}

std::string file_name(std::string_view path) {
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

void Core::check_version(const std::string& path,
                         std::function<void(const module_files::Checked&)> done) {
    asio::post(file_checks_, [this, path, done = std::move(done)] {
        auto checked = std::make_shared<module_files::Checked>(module_files::check(path));
        asio::post(io_, [checked, done] { done(*checked); });
    });
}

void Core::load_code(const std::string& path, Reply done) {
    check_version(path, [this, path, done](const module_files::Checked& files) {
        if (files.verdict != module_files::Verdict::whole) return done(refused(files.why));
        check_against_versions(path, files.manifest, done);
    });
}

void Core::check_against_versions(const std::string& path, manifest::Manifest wanted, Reply done) {
    const std::string shown = file_name(path);
    call_agent(
        "code/versions", {},
        [this, path, shown, wanted = std::move(wanted), done](const json::object& answer) {
            const auto* result = answer.if_contains("result");
            if (result == nullptr || !result->is_object()) return done(answer);
            const json::object& r = result->as_object();
            if (const auto* loader = r.if_contains("loader");
                !loader || !loader->is_bool() || !loader->as_bool())
                return done(refused(
                    "this program was not started by dorv-resident, so it has no code to replace"));
            std::map<std::string, manifest::Known, std::less<>> known;
            if (const auto* list = r.if_contains("versions"); list && list->is_array()) {
                for (const auto& item : list->as_array()) {
                    if (!item.is_object()) continue;
                    const auto& v = item.as_object();
                    const std::string where = file_name(wire::get_text(v, "path"));
                    const auto* entries = v.if_contains("entries");
                    if (entries == nullptr || !entries->is_array()) continue;
                    for (const auto& e : entries->as_array()) {
                        if (!e.is_object()) continue;
                        const auto& entry = e.as_object();
                        const auto* kind = entry.if_contains("kind");
                        const auto* size = entry.if_contains("size");
                        if (!kind || !kind->is_string() || !size || !size->is_number()) continue;
                        known.emplace(
                            wire::get_text(entry, "name"),
                            manifest::Known{kind->as_string() == "cell" ? manifest::Kind::cell
                                                                        : manifest::Kind::global,
                                            size->to_number<uint64_t>(), where});
                    }
                }
            }
            if (std::string clash = manifest::conflict(wanted, known); !clash.empty())
                return done(refused(shown + " is refused: " + clash));

            // Names this version adds, counted against what the table has left.
            int64_t fresh = 0;
            for (const auto& e : wanted.entries) fresh += known.count(e.name) == 0;
            const auto* used_v = r.if_contains("names_used");
            const auto* cap_v = r.if_contains("names_cap");
            const int64_t used = used_v && used_v->is_number() ? used_v->to_number<int64_t>() : 0;
            const int64_t cap = cap_v && cap_v->is_number() ? cap_v->to_number<int64_t>() : 4096;
            if (used + fresh > cap)
                return done(refused(shown + " is refused: it adds " + std::to_string(fresh) +
                                    " names and the program's " + "name table has room for " +
                                    std::to_string(cap - used) + " of its " + std::to_string(cap) +
                                    "; restart to make room"));
            json::array warnings;
            if (static_cast<double>(used + fresh) >= near_full * static_cast<double>(cap))
                warnings.push_back(
                    json::string("the program's name table will be " +
                                 std::to_string(used + fresh) + " of " + std::to_string(cap) +
                                 " full; names are never freed, so restart the program soon"));

            call_agent("code/load", {{"path", path}},
                       [this, done, warnings = std::move(warnings)](const json::object& reply) {
                           json::object out = reply;
                           if (auto* res = out.if_contains("result"); res && res->is_object()) {
                               res->as_object()["warnings"] = warnings;
                               publish(0, wire::notification("code/loaded", res->as_object()),
                                       false);
                           }
                           done(out);
                       });
        });
}

}  // namespace dorv::host
