// What the host and the agent make of a line: the id of a request as it was
// written (protocol/wire.h), and the shapes the host holds the agent's
// messages to (host/server/agent_shapes.h).
#include <gtest/gtest.h>

#include <string>

#include "protocol/wire.h"
#include "server/agent_shapes.h"

namespace {

namespace json = boost::json;
namespace wire = dorv::wire;

struct IdCase {
    const char* line;
    const char* id;  // as written, or "" for none
};

// Numbers no double or integer holds, escapes, nesting, repeated keys.
constexpr IdCase id_cases[] = {
    {R"({"jsonrpc":"2.0","id":1e400,"method":"x"})", "1e400"},
    {R"( { "id" : -0 , "method" : "x" } )", "-0"},
    {R"({"id":18446744073709551616})", "18446744073709551616"},
    {R"({"id":1.0E+2,"method":"x"})", "1.0E+2"},
    {R"({"params":{"id":5},"id":7})", "7"},
    {R"({"method":"say \"id\":9","id":"a\"b"})", R"("a\"b")"},
    {R"({"\u0069d":3})", "3"},
    {R"({"id":1,"id":2})", "2"},
    {R"({"id":[1,{"id":3}],"method":"x"})", R"([1,{"id":3}])"},
    {R"({"id":null})", "null"},
    {R"({"method":"x"})", ""},
    {R"([{"id":1}])", ""},
};

// Each line goes through two readers: id_text must give the exact characters of the id, and the
// JSON parser's value must equal the parse of those characters. That ties the two together on
// repeated keys as well: for {"id":1,"id":2} both have to settle on 2.
TEST(AgentLines, IdsAreTakenAsWrittenAndAgreeWithTheParser) {
    for (const IdCase& c : id_cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(wire::id_text(c.line), c.id);
        const json::value parsed = json::parse(c.line);
        // A top-level array has no id of its own, even when an element has one, so the pointer
        // stays null for it.
        const json::value* id = parsed.is_object() ? parsed.as_object().if_contains("id") : nullptr;
        // Without an id the expected text is empty, which is not JSON and could not be parsed
        // below.
        if (id == nullptr || std::string(c.id) == "1e400")
            continue;  // the parser's infinity is no value to compare
        EXPECT_EQ(json::parse(c.id), *id);
    }
}

// The answer holds its id as a parsed number, here 1e300, and with_id must put the given text in
// its place. A text such as 1e400 or -0 would not survive a trip through a double or an integer,
// so it has to reach the output as characters.
TEST(AgentLines, AnAnswerCarriesTheIdAsWritten) {
    const json::object answer = wire::response(json::value(1e300), json::object{{"ok", true}});
    EXPECT_EQ(wire::with_id(answer, "1e400"),
              R"({"id":1e400,"jsonrpc":"2.0","result":{"ok":true}})");
    EXPECT_EQ(wire::with_id(json::object{{"id", 1}}, "-0"), R"({"id":-0})");
    // Empty text is what id_text gives for a line without an id; the answer is then serialized
    // unchanged.
    EXPECT_EQ(wire::with_id(answer, ""), json::serialize(answer));
    const json::object note = wire::notification("hello", {});
    EXPECT_EQ(wire::with_id(note, "5"), json::serialize(note));  // no id of its own: none is added
}

// The check has to descend through arrays and objects. 1e400 lies beyond the largest double, about
// 1.8e308, and parses to infinity, while the same characters inside a string are text and pass.
TEST(AgentLines, OnlyFiniteNumbersPass) {
    EXPECT_TRUE(wire::all_finite(json::parse(R"({"a":[1,2.5,{"b":-1e300}],"c":"1e400"})")));
    EXPECT_FALSE(wire::all_finite(json::parse(R"({"a":[1,{"b":1e400}]})")));
    EXPECT_FALSE(wire::all_finite(json::parse(R"([-1e400])")));
}

// A well-formed frame with one slot of kind ref and one of kind int, used as the accepted case
// below.
constexpr const char* frame =
    R"({"index":0,"name":"main","loc":"m.c:4","nslots":2,"slots":[)"
    R"({"index":0,"word":"0x10","kind":"ref","text":"Node, live","ref":{"address":"0x10","state":"live","type":"Node","offset":0,"size":8}},)"
    R"({"index":1,"word":"0x3","kind":"int","value":3,"text":"3"}]})";

// Wraps a frames array in the remaining fields of a stop. extra goes in just before the closing
// brace, so it must begin with a comma. A key repeated there takes over from the earlier one,
// which is how a case below turns frame_count into a string.
std::string stopped(const std::string& frames, const std::string& extra = "") {
    return R"({"stop":1,"reason":"exception","condition":{"name":"BoundsError","text":"index 5","start":5},)"
           R"("restarts":[{"index":0,"name":"retry"}],"can_restart":true,"frame_count":1,"frames":)" +
           frames + extra + "}";
}

// A row holds a method, its params and a part of the expected fault; an empty fault means that the
// message must be accepted. The faults name the path to the offending value, with indexes for
// nested arrays.
TEST(AgentLines, EachMessageIsHeldToItsShape) {
    // 900 * 1024 is 921600, the byte count the fault for the oversized name must mention.
    const std::string big(900 * 1024, 'x');
    const std::string cases[][3] = {
        {"stopped", stopped(std::string("[") + frame + "]"), ""},
        {"stopped",
         R"({"stop":1,"reason":"exception","restarts":[],"can_restart":true,"frame_count":0})",
         "frames: missing"},
        {"stopped", stopped(R"([{"index":0,"slots":[{"index":-1,"word":"0x1","kind":"int"}]}])"),
         "frames[0].slots[0].index: out of range"},
        {"stopped", stopped("[]", R"(,"frame_count":"one")"), "frame_count"},
        {"trap", R"({"name":")" + big + R"("})", "name: a string of 921600 bytes"},
        {"trap", R"({"name_base64":"AAEC","watches":[]})", ""},
        {"exited", R"({"status":null,"watches":[],"leaks":null})", ""},
        {"exited", R"({"status":"seven"})", "status: not a whole number"},
        {"exited", R"({"status":1,"leaks":{"groups":[{"type":"T","count":1,"bytes":1}]}})",
         "leaks.blocks: missing"},
        {"heap/groups", R"({"live":true,"unreadable":"slots were being written throughout"})", ""},
        {"heap/groups",
         R"({"live":true,"groups":[{"type":"T","count":-1,"bytes":1}],"blocks":1,"bytes":1})",
         "groups[0].count: out of range"},
        {"result/new", R"({"number":18446744073709551615,"text":"r"})",
         "number: not a whole number"},
        {"watch/changed", R"({"watches":[{"index":64,"kind":"text"}]})",
         "watches[0].index: out of range"},
        {"watch/changed", R"({"watches":[{"index":3,"kind":"stats","n":2,"mean":null,"min":1.5}]})",
         ""},
        {"code/switched", R"({"path":"/m/a.v2.so","module":"a","version":2})", ""},
        {"no/such", "{}", "no such notification"},
    };
    for (const auto& [method, params, fault] : cases) {
        SCOPED_TRACE(method + " " + params.substr(0, 200));
        const std::string got =
            dorv::host::notification_fault(method, json::parse(params).as_object());
        // Acceptance is exact, while a fault has to contain the expected part, so the rest of its
        // wording is free to change.
        if (fault.empty()) EXPECT_EQ(got, "");
        else EXPECT_NE(got.find(fault), std::string::npos) << got;
    }
}

// Results are checked by the method that was asked: watch/reset takes null and refuses even an
// empty object. An error object has its own check, where the code must be a whole number.
TEST(AgentLines, AnswersAreHeldToTheShapeOfTheirMethod) {
    EXPECT_EQ(dorv::host::result_fault("watch/reset", nullptr), "");
    EXPECT_EQ(dorv::host::result_fault("watch/reset", json::object{}), "not null");
    EXPECT_NE(
        dorv::host::result_fault("code/versions", json::parse(R"({"loader":"yes","versions":[]})"))
            .find("loader"),
        std::string::npos);
    EXPECT_EQ(
        dorv::host::result_fault("frames/get", json::parse(R"({"state":"running","message":"m"})")),
        "");
    EXPECT_EQ(dorv::host::result_fault("frames/get", json::parse(R"({"state":5})")),
              "state: not a string");
    EXPECT_EQ(dorv::host::error_fault(json::parse(R"({"code":-32000,"message":"gone"})")), "");
    EXPECT_EQ(dorv::host::error_fault(json::parse(R"({"code":"x","message":"gone"})")),
              "code: not a whole number of 64 bits");
}

}  // namespace
