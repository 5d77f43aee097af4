// What travels on the development sockets, shared by the agent (inside the
// program) and dorv-host: JSON-RPC 2.0, one message per line; the error
// codes; the line caps; and the one way text bytes are put into a message
// (a JSON string when they are UTF-8, base64 under KEY_base64 otherwise).
// Addresses and slot words travel as hex strings, "0x" and lower-case digits.
#pragma once

#include <boost/beast/core/detail/base64.hpp>
#include <boost/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace dorv::wire {

namespace json = boost::json;

inline constexpr int protocol_version = 1;

// JSON-RPC 2.0's own codes, then ours.
inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;
inline constexpr int internal_error = -32603;
inline constexpr int program_gone = -32000;   // the program has ended or is not connected
inline constexpr int line_too_long = -32001;  // sent once, then the connection closes
inline constexpr int not_stopped =
    -32002;  // asked of a stop while the program runs (or is only paused)
inline constexpr int no_such_restart = -32003;
inline constexpr int code_refused = -32010;  // code/load: the version was refused before harm

// Longest line each side reads before it gives up on the peer.
inline constexpr size_t request_line_cap = 64 * 1024;        // host -> agent, view -> host
inline constexpr size_t agent_line_cap = 1024 * 1024;        // agent -> host
inline constexpr size_t client_line_cap = 64 * 1024 * 1024;  // host -> view (history, heap)

// The length of the well-formed UTF-8 sequence at s[i] (no overlong
// form, no surrogate, nothing above U+10FFFF), or 0 when there is none.
inline size_t utf8_length_at(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    size_t extra;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= extra; ++k) {
        if (i + k >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    }
    return extra + 1;
}

// Well-formed UTF-8 throughout.
inline bool is_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_length_at(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

inline std::string base64(std::string_view bytes) {
    namespace b64 = boost::beast::detail::base64;
    std::string out(b64::encoded_size(bytes.size()), '\0');
    out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
    return out;
}

inline std::string unbase64(std::string_view text) {
    namespace b64 = boost::beast::detail::base64;
    std::string out(b64::decoded_size(text.size()), '\0');
    out.resize(b64::decode(out.data(), text.data(), text.size()).first);
    return out;
}

// Stores bytes under key as a string, or under key_base64 when they are not UTF-8.
inline void put_text(json::object& obj, std::string_view key, std::string_view bytes) {
    if (is_utf8(bytes)) obj[key] = json::string(bytes);
    else obj[std::string(key) + "_base64"] = base64(bytes);
}

// The bytes put_text stored, or empty when neither key is there.
inline std::string get_text(const json::object& obj, std::string_view key) {
    if (const auto* v = obj.if_contains(key); v && v->is_string())
        return std::string(v->as_string());
    if (const auto* v = obj.if_contains(std::string(key) + "_base64"); v && v->is_string())
        return unbase64(v->as_string());
    return {};
}

inline std::string hex(uint64_t word) {
    char text[24];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(word));
    return text;
}

inline std::string line(const json::value& message) {
    std::string text = json::serialize(message);
    text += '\n';
    return text;
}

inline json::object request(int64_t id, std::string_view method, json::object params) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

inline json::object notification(std::string_view method, json::object params) {
    return {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

inline json::object response(const json::value& id, json::value result) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

inline json::object error_response(const json::value& id, int code, std::string_view message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// The message of a response's error, or null when it has none (a result).
// An error without a text message gets fallback.
inline const json::object* error_of(const json::object& response) {
    const auto* err = response.if_contains("error");
    return err && err->is_object() ? &err->as_object() : nullptr;
}
inline std::string error_message(const json::object& response,
                                 std::string_view fallback = "failed") {
    const json::object* err = error_of(response);
    const auto* message = err ? err->if_contains("message") : nullptr;
    return message && message->is_string() ? std::string(message->as_string())
                                           : std::string(fallback);
}

// restart/choose's params for a restart a user named: a number of up to
// eight digits is its index (0 the innermost), anything else its name.
inline json::object restart_choice(std::string_view which) {
    if (!which.empty() && which.size() < 9 &&
        which.find_first_not_of("0123456789") == std::string_view::npos)
        return {{"index", std::stoll(std::string(which))}};
    return {{"name", which}};
}

// A request is an object with "jsonrpc": "2.0", a string "method", an
// optional id (string, number or null) and optional object params. Returns
// the reason it is not one, or null.
inline const char* request_fault(const json::value& v) {
    if (!v.is_object()) return "a request is a JSON object";
    const auto& obj = v.as_object();
    const auto* version = obj.if_contains("jsonrpc");
    if (!version || !version->is_string() || version->as_string() != "2.0")
        return "\"jsonrpc\" must be \"2.0\"";
    const auto* method = obj.if_contains("method");
    if (!method || !method->is_string()) return "\"method\" must be a string";
    if (const auto* id = obj.if_contains("id");
        id && !(id->is_string() || id->is_number() || id->is_null()))
        return "\"id\" must be a string, a number or null";
    if (const auto* params = obj.if_contains("params"); params && !params->is_object())
        return "\"params\" must be an object";
    return nullptr;
}

// Whether every number in v is finite: a parsed "1e400" is an infinity,
// which has no JSON text, so a message holding one is refused, not passed on.
inline bool all_finite(const json::value& v, int depth = 0) {
    if (depth > 64) return false;
    switch (v.kind()) {
        case json::kind::double_: return std::isfinite(v.get_double());
        case json::kind::array:
            for (const auto& item : v.get_array())
                if (!all_finite(item, depth + 1)) return false;
            return true;
        case json::kind::object:
            for (const auto& member : v.get_object())
                if (!all_finite(member.value(), depth + 1)) return false;
            return true;
        default: return true;
    }
}

namespace detail {

inline size_t skip_space(std::string_view s, size_t at) {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
    return at;
}

// The end of the string token that starts at at (its opening quote).
inline size_t skip_string(std::string_view s, size_t at) {
    for (++at; at < s.size(); ++at) {
        if (s[at] == '\\') ++at;
        else if (s[at] == '"') return at + 1;
    }
    return s.size();
}

// The end of the value that starts at at.
inline size_t skip_value(std::string_view s, size_t at) {
    if (at >= s.size()) return at;
    if (s[at] == '"') return skip_string(s, at);
    if (s[at] != '{' && s[at] != '[') {
        while (at < s.size() && s[at] != ',' && s[at] != '}' && s[at] != ']' && s[at] != ' ' &&
               s[at] != '\t' && s[at] != '\r' && s[at] != '\n')
            ++at;
        return at;
    }
    int depth = 0;
    for (; at < s.size(); ++at) {
        if (s[at] == '"') {
            at = skip_string(s, at) - 1;
        } else if (s[at] == '{' || s[at] == '[') {
            ++depth;
        } else if (s[at] == '}' || s[at] == ']') {
            if (--depth == 0) return at + 1;
        }
    }
    return at;
}

}  // namespace detail

// The text of the top-level "id" member of a line that parsed as a JSON
// object, byte for byte as it came (the last one, as the parser keeps the
// last of repeated keys), or empty when it has none. A number travels back
// as it came this way: 1e400, 2^64 and -0 have no exact double or integer.
inline std::string id_text(std::string_view line) {
    using namespace detail;
    std::string found;
    size_t at = skip_space(line, 0);
    if (at >= line.size() || line[at] != '{') return found;
    at = skip_space(line, at + 1);
    while (at < line.size() && line[at] == '"') {
        const size_t key_end = skip_string(line, at);
        const std::string_view key = line.substr(at, key_end - at);
        bool is_id = key == "\"id\"";
        if (!is_id && key.find('\\') != std::string_view::npos) {
            boost::system::error_code ec;
            const json::value k = json::parse(key, ec);
            is_id = !ec && k.is_string() && k.as_string() == "id";
        }
        at = skip_space(line, key_end);
        if (at >= line.size() || line[at] != ':') break;
        at = skip_space(line, at + 1);
        const size_t value_end = skip_value(line, at);
        if (is_id) found.assign(line.substr(at, value_end - at));
        at = skip_space(line, value_end);
        if (at >= line.size() || line[at] != ',') break;
        at = skip_space(line, at + 1);
    }
    return found;
}

// A response serialised with its id written as id (JSON text, as id_text
// gave it); a response without an id or with an empty id keeps its own.
inline std::string with_id(json::object response, std::string_view id) {
    if (id.empty() || !response.contains("id")) return json::serialize(response);
    response.erase("id");
    const std::string rest = json::serialize(response);
    std::string out = "{\"id\":";
    out += id;
    if (rest.size() > 2) {
        out += ',';
        out.append(rest, 1);
    } else {
        out += '}';
    }
    return out;
}

}  // namespace dorv::wire
