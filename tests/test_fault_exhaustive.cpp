// Exhaustive fault injection: short fixed sequences of map and vector
// operations run once to count their storage requests, then again once for
// every request index k, with an allocator that refuses request k alone and
// with one that refuses request k and every one after it. An operation
// answers false exactly when one of its own requests was refused, and then
// leaves the container as it was; afterwards the model's entries are all
// found, the table checker passes, and every block goes back with the size
// it was obtained with. Each kind of request (first block, growth, clone)
// is refused at least once.
#include <gtest/gtest.h>

#include <dorv/alloc.h>
#include <dorv/hash.h>
#include <dorv/map.h>
#include <dorv/vec.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rt/map_layout.h"
#include "support/recording_alloc.h"

namespace {

using dorv::test::AllocCall;
using dorv::test::RecordingAllocator;

constexpr char site[] = "fault.dorv:1:1";
constexpr int64_t site_len = sizeof site - 1;

enum class Mode { once, from_then_on };

// A block allocator that refuses the chosen request (alloc or resize,
// counted from 0) or every request from it on, and says whether an
// operation's requests were refused.
struct Refusing {
    RecordingAllocator rec;
    int64_t refuse_at;
    Mode mode;
    int64_t seen = 0;
    std::set<std::string>* refused_kinds;
    std::string doing;  // the kind of operation under way

    Refusing(int64_t k, Mode m, std::set<std::string>* kinds)
        : refuse_at(k), mode(m), refused_kinds(kinds) {
        rec.refuse = [this](const AllocCall&) {
            const int64_t n = seen++;
            const bool no =
                refuse_at >= 0 && (mode == Mode::once ? n == refuse_at : n >= refuse_at);
            if (no) refused_kinds->insert(doing);
            return no;
        };
    }
    Allocator* get() { return rec.get(); }
    size_t mark() const { return rec.calls.size(); }
    // Whether a request logged since mark was refused.
    bool refused_since(size_t mark) const {
        for (size_t i = mark; i < rec.calls.size(); ++i) {
            const AllocCall& c = rec.calls[i];
            if ((c.op == dorv_op_alloc || c.op == dorv_op_resize) && c.new_size > 0 &&
                c.result == nullptr)
                return true;
        }
        return false;
    }
};

// Runs the sequence once to count its requests, then once for every
// request k refused alone and once for k and every request after it refused;
// kinds collects the kinds of request that were refused.
template <class Sequence>
void refuse_each_request(Sequence&& run, std::set<std::string>& kinds) {
    Refusing counting(-1, Mode::once, &kinds);
    run(counting);
    const int64_t requests = counting.seen;
    ASSERT_FALSE(testing::Test::HasFailure());
    ASSERT_GT(requests, 3);
    for (Mode mode : {Mode::once, Mode::from_then_on}) {
        for (int64_t k = 0; k < requests; ++k) {
            SCOPED_TRACE("request " + std::to_string(k) +
                         (mode == Mode::once ? " refused" : " and after refused"));
            Refusing alloc(k, mode, &kinds);
            run(alloc);
            if (testing::Test::HasFatalFailure()) return;
        }
    }
}

// ---- the map ---------------------------------------------------------------

struct MapPair {
    int64_t ks, vs;
};

std::string map_key(int64_t ks, int k) {
    std::string bytes(static_cast<size_t>(ks), '\0');
    for (int64_t j = 0; j < ks; ++j)
        bytes[static_cast<size_t>(j)] = static_cast<char>(j == 0 ? k : (k * 131 + j * 7) & 0xFF);
    return bytes;
}
std::string map_value(int64_t vs, int k, int round) {
    return std::string(static_cast<size_t>(vs), static_cast<char>(k * 3 + round));
}
DorvHashFn flat_hash() { return reinterpret_cast<DorvHashFn>(&dorv_key_hash_flat); }
DorvEqFn flat_eq() { return reinterpret_cast<DorvEqFn>(&dorv_key_eq_flat); }

// Runs the map's sequence; alloc.seen counts its storage requests.
void run_map_sequence(const MapPair& p, Refusing& alloc) {
    const int universe = p.ks == 0 ? 1 : 40;
    Map m{};
    dorv_map_init(&m, alloc.get(), 0, 0, site, site_len);
    std::map<std::string, std::string> model;
    auto check = [&](const char* after) {
        char why[256] = {};
        EXPECT_TRUE(dorv::map_validate(&m, p.ks, p.vs, flat_hash(), why, sizeof why))
            << why << " after " << after;
        EXPECT_EQ(m.count, static_cast<int64_t>(model.size())) << after;
        for (int k = 0; k < universe; ++k) {
            const std::string key = map_key(p.ks, k);
            std::string out(static_cast<size_t>(p.vs), '\0');
            const bool found = dorv_map_get(&m, key.data(), out.data(), p.ks, p.vs, flat_hash(),
                                            flat_eq(), site, site_len);
            const auto it = model.find(key);
            ASSERT_EQ(found, it != model.end()) << "key " << k << " after " << after;
            if (found) EXPECT_EQ(out, it->second) << "key " << k << " after " << after;
        }
    };
    auto put = [&](int k, int round) {
        alloc.doing = m.storage == nullptr ? "first block" : "growth";
        const std::string key = map_key(p.ks, k), value = map_value(p.vs, k, round);
        const Map before = m;
        const size_t mark = alloc.mark();
        const bool ok = dorv_map_put(&m, key.data(), value.data(), p.ks, p.vs, flat_hash(),
                                     flat_eq(), site, site_len);
        ASSERT_EQ(ok, !alloc.refused_since(mark)) << "put of " << k;
        if (ok) model[key] = value;
        else
            ASSERT_TRUE(m.storage == before.storage && m.count == before.count &&
                        m.shift == before.shift);
    };
    for (int k = 0; k < 14 && k < universe; ++k) {
        put(k, 0);
        if (testing::Test::HasFatalFailure()) return;
    }
    check("the first puts");
    for (int k = 0; k < 14 && k < universe; k += 3) {
        const std::string key = map_key(p.ks, k);
        if (dorv_map_remove(&m, key.data(), nullptr, p.ks, p.vs, flat_hash(), flat_eq(), site,
                            site_len))
            model.erase(key);
    }
    for (int64_t want : {int64_t{20}, int64_t{49}}) {
        alloc.doing = "reserve";
        const Map before = m;
        const size_t mark = alloc.mark();
        const bool ok = dorv_map_reserve(&m, want, p.ks, p.vs, flat_hash(), site, site_len);
        EXPECT_EQ(ok, !alloc.refused_since(mark)) << "reserve of " << want;
        if (!ok) EXPECT_TRUE(m.storage == before.storage && m.shift == before.shift);
        check("reserve");
    }
    {
        alloc.doing = "clone";
        Map copy{};
        const size_t mark = alloc.mark();
        const bool ok =
            dorv_map_clone(&copy, &m, alloc.get(), p.ks, p.vs, flat_hash(), site, site_len);
        EXPECT_EQ(ok, !alloc.refused_since(mark) || model.empty());
        if (ok) {
            std::swap(copy, m);  // carry on with the copy
        } else {
            EXPECT_TRUE(copy.storage == nullptr && copy.count == 0 &&
                        copy.allocator == alloc.get());
        }
        dorv_map_free(&copy, p.ks, p.vs, site, site_len);
        check("clone");
    }
    for (int k = 0; k < universe; ++k) {
        put(k, 1);
        if (testing::Test::HasFatalFailure()) return;
    }
    check("the second puts");
    dorv_map_free(&m, p.ks, p.vs, site, site_len);
    EXPECT_EQ(alloc.rec.size_mismatches, 0);
    EXPECT_TRUE(alloc.rec.blocks.empty()) << alloc.rec.blocks.size() << " blocks left behind";
}

class MapFaults : public testing::TestWithParam<MapPair> {};

TEST_P(MapFaults, EveryRequestRefusedInTurn) {
    const MapPair p = GetParam();
    std::set<std::string> kinds;
    refuse_each_request([&](Refusing& alloc) { run_map_sequence(p, alloc); }, kinds);
    if (HasFatalFailure()) return;
    for (const char* kind : {"first block", "reserve"})
        EXPECT_TRUE(kinds.count(kind)) << "no " << kind << " was refused";
    // A map of zero-size keys holds one entry: it never grows by a put,
    // and its copy fits the smallest block.
    if (p.ks > 0)
        for (const char* kind : {"growth", "clone"})
            EXPECT_TRUE(kinds.count(kind)) << "no " << kind << " was refused";
}

INSTANTIATE_TEST_SUITE_P(SizePairs, MapFaults,
                         testing::Values(MapPair{8, 8}, MapPair{3, 5}, MapPair{0, 0}, MapPair{1, 0},
                                         MapPair{16, 4}, MapPair{24, 24}, MapPair{64, 1}),
                         [](const testing::TestParamInfo<MapPair>& info) {
                             return "k" + std::to_string(info.param.ks) + "_v" +
                                    std::to_string(info.param.vs);
                         });

// ---- the vector --------------------------------------------------------------

struct VecShape {
    int64_t es, align;
};

int64_t grown(int64_t cap, int64_t needed) {
    int64_t c = cap > 4 ? cap : 4;
    while (c < needed) c *= 2;
    return c;
}

void run_vec_sequence(const VecShape& s, Refusing& alloc) {
    Vec v{};
    std::vector<std::string> model;
    int64_t cap = 0;
    auto element = [&](int k) {
        return std::string(static_cast<size_t>(s.es), static_cast<char>(k + 1));
    };
    auto check = [&](const char* after) {
        ASSERT_EQ(v.len, static_cast<int64_t>(model.size())) << after;
        ASSERT_EQ(v.cap, cap) << after;
        for (size_t i = 0; i < model.size(); ++i)
            ASSERT_EQ(memcmp(static_cast<char*>(v.data) + i * static_cast<size_t>(s.es),
                             model[i].data(), static_cast<size_t>(s.es)),
                      0)
                << "element " << i << " after " << after;
    };
    // A growth to c: false exactly when its request was refused, and then
    // the failure info names that request.
    auto grew = [&](bool ok, size_t mark, int64_t c, const char* what) {
        ASSERT_EQ(ok, !alloc.refused_since(mark)) << what;
        EXPECT_EQ(dorv_alloc_fail_bytes(), c * s.es) << what;
        EXPECT_EQ(dorv_alloc_fail_align(), s.align) << what;
        EXPECT_EQ(dorv_alloc_fail_id(), alloc.get()) << what;
        if (ok) cap = c;
    };
    {
        alloc.doing = "first block";
        const size_t mark = alloc.mark();
        const bool ok = dorv_vec_init(&v, alloc.get(), 3, s.es, s.align, site, site_len);
        grew(ok, mark, 4, "init");
        check("init");
    }
    for (int k = 0; k < 40; ++k) {
        alloc.doing = cap == 0 ? "first block" : "growth";
        const std::string e = element(k);
        const bool full = static_cast<int64_t>(model.size()) == cap;
        const int64_t c = grown(cap, static_cast<int64_t>(model.size()) + 1);
        const size_t mark = alloc.mark();
        const bool ok = dorv_vec_push(&v, e.data(), s.es, s.align, site, site_len);
        if (full) grew(ok, mark, c, "push");
        else ASSERT_TRUE(ok);
        if (ok) model.push_back(e);
        check("push");
        if (testing::Test::HasFatalFailure()) return;
    }
    for (int64_t needed : {int64_t{100}, int64_t{20}, int64_t{300}}) {
        alloc.doing = "reserve";
        const size_t mark = alloc.mark();
        const bool ok = dorv_vec_reserve(&v, needed, s.es, s.align, site, site_len);
        if (needed > cap) grew(ok, mark, grown(cap, needed), "reserve");
        else EXPECT_TRUE(ok);
        check("reserve");
    }
    {
        alloc.doing = "clone";
        Vec copy{};
        const size_t mark = alloc.mark();
        const bool ok = dorv_vec_clone(&copy, &v, alloc.get(), s.es, s.align, site, site_len);
        EXPECT_EQ(ok, !alloc.refused_since(mark) || model.empty());
        if (ok) {
            EXPECT_EQ(copy.len, v.len);
            if (v.len > 0)
                EXPECT_EQ(memcmp(copy.data, v.data, static_cast<size_t>(v.len * s.es)), 0);
            std::swap(copy, v);
            cap = v.cap;
        } else {
            EXPECT_TRUE(copy.data == nullptr && copy.len == 0 && copy.allocator == alloc.get());
        }
        dorv_vec_free(&copy, s.es, s.align, site, site_len);
        check("clone");
    }
    dorv_vec_free(&v, s.es, s.align, site, site_len);
    EXPECT_EQ(alloc.rec.size_mismatches, 0);
    EXPECT_TRUE(alloc.rec.blocks.empty()) << alloc.rec.blocks.size() << " blocks left behind";
}

class VecFaults : public testing::TestWithParam<VecShape> {};

TEST_P(VecFaults, EveryRequestRefusedInTurn) {
    const VecShape s = GetParam();
    std::set<std::string> kinds;
    refuse_each_request([&](Refusing& alloc) { run_vec_sequence(s, alloc); }, kinds);
    if (HasFatalFailure()) return;
    for (const char* kind : {"first block", "growth", "reserve", "clone"})
        EXPECT_TRUE(kinds.count(kind)) << "no " << kind << " was refused";
}

INSTANTIATE_TEST_SUITE_P(Shapes, VecFaults,
                         testing::Values(VecShape{1, 1}, VecShape{3, 1}, VecShape{8, 8},
                                         VecShape{24, 8}, VecShape{100, 4}, VecShape{16, 64}),
                         [](const testing::TestParamInfo<VecShape>& info) {
                             return "e" + std::to_string(info.param.es) + "_a" +
                                    std::to_string(info.param.align);
                         });

}  // namespace
