// The profiler's sampler: chains that do not hold together are dropped,
// never followed into a fault; and, against a program thread that pushes
// and pops at full speed out of a small pool of records it scribbles over
// after each pop, every kept stack is one the program really had.
#include <sys/mman.h>
#include <unistd.h>

#include <dorv/dev_frames.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sampler.h"

namespace {

using dorv::agent::Sampler;

#define TEXT(s) s, (int64_t)(sizeof s - 1)

const FrameDesc main_desc = {TEXT("main"), TEXT("t.dorv:1"), 0, 0, 0};
const FrameDesc work_desc = {TEXT("work"), TEXT("t.dorv:2"), 0, 0, 0};
const FrameDesc ctrl_desc = {TEXT("bad\nname"), TEXT("t.dorv:3"), 0, 0, 0};
const FrameDesc unnamed_desc = {nullptr, 0, TEXT("t.dorv:4"), 0, 0, 0};
// Descriptors side by side, as in a module's data: a pointer into the middle
// of one reads its neighbour's words as fields.
const FrameDesc row_descs[2] = {{TEXT("left"), TEXT("t.dorv:5"), 0, 0, 0},
                                {TEXT("right"), TEXT("t.dorv:6"), 0, 0, 0}};

class SamplerChains : public ::testing::Test {
  protected:
    void TearDown() override { dorv_dev_frames_reset(); }
    static void push(Frame& f, const FrameDesc* desc) {
        f.parent = dorv_frame_head;
        f.desc = desc;
        f.slots = nullptr;
        dorv_frame_head = &f;
    }
    std::vector<std::string> sample(Sampler& s, bool* kept) {
        std::vector<uint32_t> ids;
        *kept = s.take(ids);
        std::vector<std::string> names;
        for (uint32_t id : ids) names.push_back(s.label(id));
        return names;
    }
    Sampler sampler{&dorv_frame_head};
};

TEST_F(SamplerChains, WholeChainsAreNamedOutermostFirst) {
    bool kept = false;
    EXPECT_EQ(sample(sampler, &kept), std::vector<std::string>{"(no frame)"});
    EXPECT_TRUE(kept);
    Frame m, w, anonymous;
    push(m, &main_desc);
    push(w, &work_desc);
    push(anonymous, nullptr);
    EXPECT_EQ(sample(sampler, &kept),
              (std::vector<std::string>{"main", "work", "(no descriptor)"}));
    EXPECT_TRUE(kept);
    std::vector<uint32_t> ids;
    ASSERT_TRUE(sampler.take(ids));
    EXPECT_EQ(sampler.location(ids[0]), "t.dorv:1");
}

// Each row links a frame above main whose fields do not make a frame.
TEST_F(SamplerChains, ChainsThatDoNotHoldTogetherAreDroppedWithoutAFault) {
    const long page = sysconf(_SC_PAGESIZE);
    void* gone = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    munmap(gone, static_cast<size_t>(page));
    static const uint64_t junk[8] = {0x4141414141414141, 7, 0x4242424242424242, 9, 0, 0, 0, 0};
    auto* heap_desc = new FrameDesc(work_desc);  // a descriptor outside every loaded object
    Frame m;
    push(m, &main_desc);
    Frame loop;
    struct Row {
        const char* what;
        Frame* parent;
        const FrameDesc* desc;
    } rows[] = {
        {"parent in an unmapped page", static_cast<Frame*>(gone), &work_desc},
        {"misaligned parent", reinterpret_cast<Frame*>(reinterpret_cast<uintptr_t>(&m) + 3),
         &work_desc},
        {"desc in an unmapped page", &m, static_cast<const FrameDesc*>(gone)},
        {"desc of junk words", &m, reinterpret_cast<const FrameDesc*>(junk)},
        {"desc 8 bytes into a descriptor", &m,
         reinterpret_cast<const FrameDesc*>(reinterpret_cast<uintptr_t>(&row_descs[0]) + 8)},
        {"desc 16 bytes into a descriptor", &m,
         reinterpret_cast<const FrameDesc*>(reinterpret_cast<uintptr_t>(&row_descs[0]) + 16)},
        {"desc 32 bytes into a descriptor", &m,
         reinterpret_cast<const FrameDesc*>(reinterpret_cast<uintptr_t>(&row_descs[0]) + 32)},
        {"desc without a name", &m, &unnamed_desc},
        {"desc on the heap", &m, heap_desc},
        {"name with a control byte", &m, &ctrl_desc},
        {"chain that loops", &loop, &work_desc},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        loop.parent = row.parent;
        loop.desc = row.desc;
        loop.slots = nullptr;
        dorv_frame_head = &loop;
        bool kept = true;
        sample(sampler, &kept);
        EXPECT_FALSE(kept);
    }
    delete heap_desc;
}

TEST(SamplerVersions, ModuleVersionFromTheObjectsPath) {
    const struct {
        const char* path;
        const char* version;
    } rows[] = {
        {"/work/build/examples/modules/score.v2.so", "score.v2"},
        {"score.v17.so", "score.v17"},
        {"/usr/lib/libdorv_agent.so", ""},
        {"/x/score.vx.so", ""},
        {"/x/.v2.so", ""},
        {"/x/score.v2.so.1", ""},
        {"/usr/bin/dorv-resident", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(dorv::agent::module_version(row.path), row.version) << row.path;
    // The resident loads each version from a memfd named after its file.
    const int fd = memfd_create("score.v3.so", 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dorv::agent::module_version("/proc/self/fd/" + std::to_string(fd)), "score.v3");
    close(fd);
}

// ---- the program thread at full speed ---------------------------------------

// The functions form a tree under main; a stack is real when it is main
// followed by a path down the tree from its root.
struct Node {
    FrameDesc& desc;
    std::vector<int> children;
};
// Static, as compiled code's descriptors are: a loaded object's data.
FrameDesc tree_descs[64];

class Tree {
  public:
    Tree() {
        add("churn", -1);
        for (const char* a : {"p", "q", "r"}) {
            const int ia = add(a, 0);
            for (int k = 1; k <= 3; ++k) {
                const int ib = add(std::string(a) + "/" + std::to_string(k), ia);
                for (int j = 1; j <= 2; ++j)
                    add(std::string(a) + "/" + std::to_string(k) + "/" + std::to_string(j), ib);
            }
        }
    }
    const Node& at(int i) const { return nodes_[static_cast<size_t>(i)]; }
    size_t size() const { return nodes_.size(); }
    // Every path from the root, as label lists with main first.
    std::set<std::vector<std::string>> real_stacks() const {
        std::set<std::vector<std::string>> out;
        std::vector<std::string> path{"main"};
        out.insert(path);
        paths(0, path, out);
        return out;
    }

  private:
    int add(std::string name, int parent) {
        texts_.push_back(std::make_unique<std::string>(std::move(name)));
        const std::string& t = *texts_.back();
        FrameDesc& d = tree_descs[nodes_.size()];
        d = {t.data(), static_cast<int64_t>(t.size()), TEXT("t.dorv:9"), 0, 0, 0};
        nodes_.push_back({d, {}});
        const int id = static_cast<int>(nodes_.size() - 1);
        if (parent >= 0) nodes_[static_cast<size_t>(parent)].children.push_back(id);
        return id;
    }
    void paths(int i, std::vector<std::string>& path,
               std::set<std::vector<std::string>>& out) const {
        path.emplace_back(at(i).desc.name, static_cast<size_t>(at(i).desc.name_len));
        out.insert(path);
        for (int c : at(i).children) paths(c, path, out);
        path.pop_back();
    }
    std::vector<std::unique_ptr<std::string>> texts_;
    std::vector<Node> nodes_;
};

// Pushes and pops down the tree as fast as it can. Each push takes a
// record at random from a pool of 16 that are not in the chain; each pop
// writes junk over the record it leaves: words that point nowhere, into
// the middle of descriptors, at other records and at real descriptors.
// After every 1024 pushes and pops it holds its stack for about 10 us, as
// a program's inner loop does, so that some samples fall where a stack can
// be read whole (and the kept ones can be checked); the samples that span
// the edges of those holds are the ones most likely to tear.
void churn(const Tree& tree, std::atomic<bool>& stop, std::atomic<uint64_t>& ops) {
    static Frame pool[16];
    static Frame main_frame;
    const FrameDesc* const real_main = &main_desc;
    main_frame = {nullptr, real_main, nullptr};
    dorv_frame_head = &main_frame;
    int chain[8], nodes[8], depth = 0;
    bool busy[16] = {};
    uint64_t x = 0x9E3779B97F4A7C15ull, n = 0;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    while (!stop.load(std::memory_order_relaxed)) {
        const uint64_t r = next();
        const bool can_push = depth == 0 || !tree.at(nodes[depth - 1]).children.empty();
        if (can_push && (depth == 0 || r % 5 < 3)) {
            const int node =
                depth == 0 ? 0
                           : tree.at(nodes[depth - 1])
                                 .children[(r >> 8) % tree.at(nodes[depth - 1]).children.size()];
            int slot = static_cast<int>((r >> 20) % 16);
            while (busy[slot]) slot = (slot + 1) % 16;
            busy[slot] = true;
            Frame& f = pool[slot];
            f.parent = dorv_frame_head;
            f.desc = &tree.at(node).desc;
            f.slots = nullptr;
            dorv_frame_head = &f;
            chain[depth] = slot;
            nodes[depth++] = node;
        } else if (depth > 0) {
            Frame& f = pool[chain[--depth]];
            dorv_frame_head = f.parent;
            busy[chain[depth]] = false;
            const uint64_t j = next();
            switch (j % 4) {
                case 0: f.parent = reinterpret_cast<Frame*>(j | 1); break;
                case 1: f.parent = &pool[(j >> 8) % 16]; break;
                case 2:
                    f.parent = reinterpret_cast<Frame*>(
                        reinterpret_cast<uintptr_t>(&pool[(j >> 8) % 16]) + 8);
                    break;
                default: f.parent = nullptr;
            }
            switch ((j >> 4) % 3) {
                case 0: f.desc = &tree.at(static_cast<int>((j >> 16) % tree.size())).desc; break;
                case 1:
                    f.desc = reinterpret_cast<const FrameDesc*>(
                        reinterpret_cast<uintptr_t>(&tree.at(0).desc) + 16);
                    break;
                default: f.desc = reinterpret_cast<const FrameDesc*>(j & ~uint64_t{7});
            }
        }
        ops.store(++n, std::memory_order_relaxed);
        if ((n & 1023) == 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
    }
    dorv_frame_head = nullptr;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto churn_for = std::chrono::seconds(3);  // sanitized code runs several times slower
#else
constexpr auto churn_for = std::chrono::seconds(10);
#endif

TEST(SamplerConcurrency, FullSpeedChurnSampledAt10kHzKeepsOnlyRealStacks) {
    const Tree tree;
    const auto real = tree.real_stacks();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> ops{0};
    std::thread program([&] { churn(tree, stop, ops); });
    while (ops.load() == 0) std::this_thread::yield();

    Sampler sampler(&dorv_frame_head);
    std::map<std::vector<std::string>, uint64_t> kept;
    uint64_t taken = 0, dropped = 0, overlapped = 0;
    std::vector<uint32_t> ids;
    const auto start = std::chrono::steady_clock::now();
    auto tick = start;
    while (std::chrono::steady_clock::now() - start < churn_for) {
        tick += std::chrono::microseconds(100);
        std::this_thread::sleep_until(tick);
        ++taken;
        const uint64_t ops_before = ops.load(std::memory_order_relaxed);
        const bool whole = sampler.take(ids);
        // The program ran while this sample was read (not only between two).
        if (ops.load(std::memory_order_relaxed) != ops_before) ++overlapped;
        if (!whole) {
            ++dropped;
            continue;
        }
        std::vector<std::string> names;
        for (uint32_t id : ids) names.push_back(sampler.label(id));
        ++kept[names];
    }
    stop = true;
    program.join();

    uint64_t kept_count = 0;
    for (const auto& [stack, count] : kept) {
        kept_count += count;
        std::string shown;
        for (const auto& name : stack) shown += name + ";";
        EXPECT_TRUE(real.count(stack))
            << "never a stack of the program: " << shown << " (" << count << " times)";
    }
    EXPECT_EQ(kept_count + dropped, taken);
    // Samples read while the chain changed under them tear; on a machine
    // where the two threads only take turns on one core, none may have.
    if (overlapped >= 100)
        EXPECT_GT(dropped, 0u) << "a chain changing at full speed tears some of the " << overlapped
                               << " samples read while it changed";
    // Outside its holds the chain changes every few nanoseconds, so many
    // samples tear; those kept still cover the tree.
    EXPECT_GE(kept_count, taken / 100) << "kept " << kept_count << " of " << taken;
    EXPECT_GE(kept.size(), 5u) << "the samples see the program's many stacks";
    printf(
        "sampled %llu (%llu while the program ran): kept %llu in %zu stacks, dropped %llu; the "
        "program made %llu pushes and pops\n",
        (unsigned long long)taken, (unsigned long long)overlapped, (unsigned long long)kept_count,
        kept.size(), (unsigned long long)dropped, (unsigned long long)ops.load());
}

}  // namespace
