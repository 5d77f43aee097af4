// The shapes of the agent's messages, as tables of fields, and the one walk
// that checks a message against them.
#include "server/agent_shapes.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

namespace dorv::host {

namespace {

enum class Kind : unsigned char {
    boolean,
    whole,    // an integer in [lo, hi]
    number,   // any finite number
    text,     // KEY as a string, or KEY_base64 (wire::put_text); required: one of them
    string,   // a string
    object,   // an object of its shape
    list,     // a list of objects of its shape
    strings,  // a list of strings
};

struct Shape;
constexpr int64_t no_lo = std::numeric_limits<int64_t>::min();
constexpr int64_t no_hi = std::numeric_limits<int64_t>::max();

struct Field {
    std::string_view key;
    Kind kind;
    bool required = false;
    bool nullable = false;
    const Shape* shape = nullptr;
    int64_t lo = no_lo, hi = no_hi;
};

// Its required fields may be missing when the object has the member unless.
struct Shape {
    const Field* fields;
    size_t count;
    std::string_view unless = {};
};

template <size_t N>
constexpr Shape shape_of(const Field (&fields)[N], std::string_view unless = {}) {
    return {fields, N, unless};
}

// Field makers, so that the tables read as one line per field.
constexpr Field req(std::string_view key, Kind kind, const Shape* shape = nullptr) {
    return {key, kind, true, false, shape};
}
constexpr Field opt(std::string_view key, Kind kind, const Shape* shape = nullptr) {
    return {key, kind, false, false, shape};
}
constexpr Field count(std::string_view key, bool required = true) {
    return {key, Kind::whole, required, false, nullptr, 0};
}
constexpr Field whole(std::string_view key, bool required = false) {
    return {key, Kind::whole, required};
}

constexpr Field watch_fields[] = {
    {"index", Kind::whole, true, false, nullptr, 0, 63},
    opt("name", Kind::text),
    req("kind", Kind::string),
    opt("text", Kind::text),
    {"n", Kind::number, false, true},
    {"min", Kind::number, false, true},
    {"max", Kind::number, false, true},
    {"last", Kind::number, false, true},
    {"mean", Kind::number, false, true},
    {"sum", Kind::number, false, true},
    whole("epoch"),
    whole("read_ms"),
    opt("fresh", Kind::boolean),
};
constexpr Shape watch = shape_of(watch_fields);

constexpr Field result_fields[] = {
    count("number"),         count("len", false),    opt("clipped", Kind::boolean),
    opt("text", Kind::text), count("missed", false), opt("busy", Kind::boolean),
};
constexpr Shape result = shape_of(result_fields);

constexpr Field group_fields[] = {opt("type", Kind::text), count("count"), count("bytes")};
constexpr Shape group = shape_of(group_fields);

// A listing, or only the reason it could not be read ("unreadable").
constexpr Field heap_fields[] = {
    opt("live", Kind::boolean),
    opt("registry", Kind::boolean),
    opt("overflowed", Kind::boolean),
    opt("unreadable", Kind::string),
    req("groups", Kind::list, &group),
    count("blocks"),
    count("bytes"),
    count("more", false),
    opt("stale", Kind::boolean),
};
constexpr Shape heap = shape_of(heap_fields, "unreadable");

constexpr Field condition_fields[] = {
    req("name", Kind::text),
    opt("text", Kind::text),
    opt("record", Kind::string),
    opt("kind", Kind::string),
    whole("start"),
    whole("end"),
    whole("length"),
    whole("arith_kind"),
    whole("a"),
    whole("b"),
    opt("what", Kind::string),
};
constexpr Shape condition = shape_of(condition_fields);

constexpr Field restart_fields[] = {count("index"), req("name", Kind::text)};
constexpr Shape restart = shape_of(restart_fields);

constexpr Field ref_fields[] = {
    req("address", Kind::string),
    req("state", Kind::string),
    opt("type", Kind::text),
    opt("text", Kind::text),
    whole("offset"),
    whole("size"),
    whole("elem_size"),
    whole("index"),
    whole("noted_at"),
    whole("freed_at"),
};
constexpr Shape ref = shape_of(ref_fields);

constexpr Field slot_fields[] = {
    count("index"),
    req("word", Kind::string),
    req("kind", Kind::string),
    opt("text", Kind::text),
    {"value", Kind::number, false, true},
    opt("ref", Kind::object, &ref),
};
constexpr Shape slot = shape_of(slot_fields);

constexpr Field frame_fields[] = {
    count("index"),
    opt("name", Kind::text),
    opt("loc", Kind::text),
    count("nslots", false),
    opt("slotsig", Kind::string),
    opt("refsig", Kind::string),
    req("slots", Kind::list, &slot),
    opt("slots_clipped", Kind::boolean),
};
constexpr Shape frame = shape_of(frame_fields);

constexpr Field stopped_fields[] = {
    count("stop"),
    req("reason", Kind::string),
    opt("condition", Kind::object, &condition),
    req("restarts", Kind::list, &restart),
    req("can_restart", Kind::boolean),
    count("frame_count"),
    req("frames", Kind::list, &frame),
    opt("frames_truncated", Kind::boolean),
};
constexpr Shape stopped = shape_of(stopped_fields);

constexpr Field resumed_fields[] = {count("stop"), opt("how", Kind::string),
                                    opt("restart", Kind::text)};
constexpr Shape resumed = shape_of(resumed_fields);

constexpr Field hello_fields[] = {count("protocol"), count("pid", false)};
constexpr Shape hello = shape_of(hello_fields);

constexpr Field watches_fields[] = {req("watches", Kind::list, &watch),
                                    opt("overflowed", Kind::boolean)};
constexpr Shape watches = shape_of(watches_fields);

// The end of a run: what it left (the latest result, or null before the
// first, and the live heap), and for a trap or an error nobody stopped for
// the stack as it was.
constexpr Field trap_fields[] = {
    req("name", Kind::text),
    opt("watches", Kind::list, &watch),
    opt("watch_overflowed", Kind::boolean),
    {"result", Kind::object, false, true, &result},
    opt("heap", Kind::object, &heap),
    count("frame_count", false),
    opt("frames", Kind::list, &frame),
    opt("frames_truncated", Kind::boolean),
};
constexpr Shape trap = shape_of(trap_fields);

constexpr Field postmortem_fields[] = {
    req("reason", Kind::string),
    req("condition", Kind::object, &condition),
    opt("restarts", Kind::list, &restart),
    count("frame_count"),
    req("frames", Kind::list, &frame),
    opt("frames_truncated", Kind::boolean),
    opt("watches", Kind::list, &watch),
    opt("watch_overflowed", Kind::boolean),
    {"result", Kind::object, false, true, &result},
    opt("heap", Kind::object, &heap),
};
constexpr Shape postmortem = shape_of(postmortem_fields);

constexpr Field exited_fields[] = {
    {"status", Kind::whole, false, true},           opt("watches", Kind::list, &watch),
    {"leaks", Kind::object, false, true, &heap},    opt("watch_overflowed", Kind::boolean),
    {"result", Kind::object, false, true, &result},
};
constexpr Shape exited = shape_of(exited_fields);

constexpr Field switched_fields[] = {
    req("path", Kind::text),
    req("module", Kind::string),
    count("version"),
    count("switches", false),
};
constexpr Shape switched = shape_of(switched_fields);

constexpr Field entry_fields[] = {req("name", Kind::text), req("kind", Kind::string),
                                  count("size")};
constexpr Shape entry = shape_of(entry_fields);

constexpr Field version_fields[] = {
    req("path", Kind::text),       req("module", Kind::string),        count("version"),
    req("running", Kind::boolean), req("entries", Kind::list, &entry), opt("again", Kind::boolean),
    opt("waiting", Kind::boolean), count("names_used", false),         count("names_cap", false),
};
constexpr Shape version = shape_of(version_fields);

constexpr Field versions_fields[] = {
    req("loader", Kind::boolean), req("versions", Kind::list, &version),
    count("switches", false),     count("names_used", false),
    count("names_cap", false),
};
constexpr Shape versions = shape_of(versions_fields);

constexpr Field name_fields[] = {
    count("index"),
    req("kind", Kind::string),
    count("size"),
    opt("parked", Kind::boolean),
    req("name", Kind::text),
    req("hex", Kind::string),
    opt("clipped", Kind::boolean),
    whole("i64"),
    opt("f64", Kind::number),
    opt("f64_text", Kind::string),
};
constexpr Shape name = shape_of(name_fields);

constexpr Field names_fields[] = {req("names", Kind::list, &name)};
constexpr Shape names = shape_of(names_fields);

constexpr Field status_fields[] = {
    count("pid"),
    count("protocol"),
    req("watching", Kind::boolean),
    count("watch_count"),
    req("watch_overflowed", Kind::boolean),
    count("result_number"),
    req("registry", Kind::boolean),
    req("registry_overflowed", Kind::boolean),
    count("blocks_live"),
    opt("agent", Kind::object),
};
constexpr Shape status = shape_of(status_fields);

constexpr Field frames_fields[] = {
    req("state", Kind::string),
    count("count", false),
    opt("more_than", Kind::boolean),
    count("from", false),
    opt("frames", Kind::list, &frame),
    opt("truncated", Kind::boolean),
    count("stop", false),
    opt("reason", Kind::string),
    opt("message", Kind::string),
};
constexpr Shape frames = shape_of(frames_fields);

constexpr Field subscribed_fields[] = {req("topics", Kind::strings), count("result_number", false)};
constexpr Shape subscribed = shape_of(subscribed_fields);

constexpr Field break_fields[] = {opt("unhandled", Kind::boolean), count("idle_ms", false)};
constexpr Shape break_set = shape_of(break_fields);

constexpr Field going_fields[] = {
    opt("state", Kind::string),
    count("stop", false),
    opt("pause_withdrawn", Kind::boolean),
    opt("restart", Kind::text),
};
constexpr Shape going = shape_of(going_fields);

constexpr Shape nothing = {nullptr, 0};

constexpr Field stack_fields[] = {req("frames", Kind::strings), count("count")};
constexpr Shape stack = shape_of(stack_fields);

constexpr Field samples_fields[] = {
    count("rate_hz"),
    count("span_ms"),
    count("samples"),
    count("dropped"),
    req("stacks", Kind::list, &stack),
    opt("locations", Kind::object),
};
constexpr Shape samples = shape_of(samples_fields);

constexpr Field profiling_fields[] = {req("running", Kind::boolean), count("rate_hz", false),
                                      count("interval_ms", false)};
constexpr Shape profiling = shape_of(profiling_fields);

constexpr Field error_fields[] = {whole("code", true), req("message", Kind::string)};
constexpr Shape error = shape_of(error_fields);

struct Named {
    std::string_view method;
    const Shape* shape;
};

constexpr Named notifications[] = {
    {"hello", &hello},
    {"watch/changed", &watches},
    {"result/new", &result},
    {"heap/groups", &heap},
    {"trap", &trap},
    {"stopped", &stopped},
    {"resumed", &resumed},
    {"exited", &exited},
    {"code/switched", &switched},
    {"postmortem", &postmortem},
    {"profile/samples", &samples},
    {"profile/reset", &nothing},
};

constexpr Named results[] = {
    {"status", &status},
    {"watch/get", &watches},
    {"result/get", &result},
    {"heap/get", &heap},
    {"subscribe", &subscribed},
    {"unsubscribe", &subscribed},
    {"frames/get", &frames},
    {"code/load", &version},
    {"code/versions", &versions},
    {"break/set", &break_set},
    {"pause", &going},
    {"continue", &going},
    {"restart/choose", &going},
    {"ping", &nothing},
    {"names/get", &names},
    {"names/set", &name},
    {"profile/start", &profiling},
    {"profile/stop", &profiling},
    {"profile/reset", &profiling},
};

std::string check(const json::object& obj, const Shape& shape, const std::string& at);

std::string where(const std::string& at, std::string_view key) {
    return at.empty() ? std::string(key) : at + "." + std::string(key);
}

std::string check_string(const json::value& v, size_t cap) {
    if (!v.is_string()) return "not a string";
    if (v.as_string().size() > cap)
        return "a string of " + std::to_string(v.as_string().size()) + " bytes, more than " +
               std::to_string(cap);
    return {};
}

std::string check_field(const json::object& obj, Field f, const std::string& at) {
    const std::string here = where(at, f.key);
    if (f.kind == Kind::text) {
        const json::value* plain = obj.if_contains(f.key);
        const json::value* coded = obj.if_contains(std::string(f.key) + "_base64");
        if (plain == nullptr && coded == nullptr)
            return f.required ? here + ": missing" : std::string();
        if (plain) {
            if (std::string why = check_string(*plain, agent_text_cap); !why.empty())
                return here + ": " + why;
        }
        if (coded) {
            if (std::string why = check_string(*coded, agent_text_cap / 3 * 4 + 4); !why.empty())
                return here + "_base64: " + why;
        }
        return {};
    }
    const json::value* v = obj.if_contains(f.key);
    if (v == nullptr) return f.required ? here + ": missing" : std::string();
    if (v->is_null() && f.nullable) return {};
    switch (f.kind) {
        case Kind::boolean: return v->is_bool() ? std::string() : here + ": not true or false";
        case Kind::whole:
            if (!v->is_int64()) return here + ": not a whole number of 64 bits";
            if (v->as_int64() < f.lo || v->as_int64() > f.hi) return here + ": out of range";
            return {};
        case Kind::number:
            if (!v->is_number()) return here + ": not a number";
            if (v->is_double() && !std::isfinite(v->as_double())) return here + ": out of range";
            return {};
        case Kind::string:
            if (std::string why = check_string(*v, agent_text_cap); !why.empty())
                return here + ": " + why;
            return {};
        case Kind::object:
            if (!v->is_object()) return here + ": not an object";
            return f.shape ? check(v->as_object(), *f.shape, here) : std::string();
        case Kind::list:
        case Kind::strings: {
            if (!v->is_array()) return here + ": not a list";
            const json::array& items = v->as_array();
            if (items.size() > agent_list_cap)
                return here + ": more than " + std::to_string(agent_list_cap) + " items";
            for (size_t i = 0; i < items.size(); ++i) {
                const std::string item = here + "[" + std::to_string(i) + "]";
                if (f.kind == Kind::strings) {
                    if (std::string why = check_string(items[i], agent_text_cap); !why.empty())
                        return item + ": " + why;
                    continue;
                }
                if (!items[i].is_object()) return item + ": not an object";
                if (std::string why = check(items[i].as_object(), *f.shape, item); !why.empty())
                    return why;
            }
            return {};
        }
        case Kind::text: break;
    }
    return {};
}

std::string check(const json::object& obj, const Shape& shape, const std::string& at) {
    const bool excused = !shape.unless.empty() && obj.contains(shape.unless);
    for (size_t i = 0; i < shape.count; ++i) {
        Field f = shape.fields[i];
        if (excused) f.required = false;
        if (std::string why = check_field(obj, f, at); !why.empty()) return why;
    }
    return {};
}

const Shape* find(std::span<const Named> table, std::string_view method) {
    for (const Named& n : table)
        if (n.method == method) return n.shape;
    return nullptr;
}

}  // namespace

std::string notification_fault(std::string_view method, const json::object& params) {
    const Shape* shape = find(notifications, method);
    if (shape == nullptr) return "no such notification";
    if (!wire::all_finite(params)) return "a number out of range";
    return check(params, *shape, "");
}

std::string result_fault(std::string_view method, const json::value& answer) {
    if (!wire::all_finite(answer)) return "a number out of range";
    if (method == "watch/reset") return answer.is_null() ? std::string() : "not null";
    const Shape* shape = find(results, method);
    if (shape == nullptr) return {};  // a method the host never calls: nobody reads the answer
    if (!answer.is_object()) return "not an object";
    return check(answer.as_object(), *shape, "");
}

std::string error_fault(const json::value& e) {
    if (!e.is_object()) return "not an object";
    return check(e.as_object(), error, "");
}

}  // namespace dorv::host
