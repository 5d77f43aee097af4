// The hash map against the flat maps and the node map a user would otherwise
// pick: 8-byte keys with 8-byte values, and 16-byte text views with 8-byte
// values, at a thousand, 64 thousand and 4 million entries. Every peer hashes
// with the same finaliser (and, for texts, the same word-wise FNV) as the
// map's built-ins, so the rows compare tables, not hash functions. One
// iteration is one operation, except a full iteration row (one pass over all
// entries). Also the bytes each one holds per entry at its load limit.
// Rows marked "(walk, out of line)" step a walk through its entry point.
#include <absl/container/flat_hash_map.h>
#include <boost/unordered/unordered_flat_map.hpp>

#include <dorv/alloc.h>
#include <dorv/hash.h>
#include <dorv/map.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "rt/hash_inline.h"
#include "rt/map_layout.h"
#include "support.h"

namespace {

constexpr char site[] = "bench";
constexpr int64_t site_len = 5;
constexpr uint64_t peer_seed = 0x2545F4914F6CDD1Dull;

// ---- keys ---------------------------------------------------------------------

struct U64Hash {
    using is_avalanching = std::true_type;  // boost: the finaliser mixes already
    size_t operator()(uint64_t k) const noexcept { return dorv::mix64(peer_seed + k); }
};
struct TextHash {
    using is_avalanching = std::true_type;
    size_t operator()(std::string_view t) const noexcept {
        return dorv::mix64(dorv::fnv_words(t.data(), static_cast<int64_t>(t.size()), peer_seed));
    }
};

// Keys present in the map (in a shuffled order of use) and keys absent.
template <typename Key>
struct KeySet {
    std::vector<Key> present, absent;
    std::vector<char> text;  // the bytes of text keys
};

const KeySet<uint64_t>& u64_keys(int64_t n) {
    static std::unique_ptr<KeySet<uint64_t>> cached;
    static int64_t cached_n = -1;
    if (cached_n != n) {
        cached = std::make_unique<KeySet<uint64_t>>();
        std::mt19937_64 rng(static_cast<uint64_t>(n) * 7 + 1);
        // Present keys are odd and absent ones even, so the two never meet.
        for (int64_t i = 0; i < n; ++i) cached->present.push_back(rng() | 1);
        const int64_t misses = n < (1 << 20) ? n : (1 << 20);
        for (int64_t i = 0; i < misses; ++i) cached->absent.push_back(rng() & ~uint64_t{1});
        cached_n = n;
    }
    return *cached;
}

const KeySet<std::string_view>& text_keys(int64_t n) {
    static std::unique_ptr<KeySet<std::string_view>> cached;
    static int64_t cached_n = -1;
    if (cached_n != n) {
        cached = std::make_unique<KeySet<std::string_view>>();
        const int64_t misses = n < (1 << 20) ? n : (1 << 20);
        cached->text.resize(static_cast<size_t>((n + misses) * 16));
        std::mt19937_64 rng(static_cast<uint64_t>(n) * 13 + 5);
        for (char& c : cached->text) c = static_cast<char>('a' + rng() % 26);
        // The first byte tells present (upper case) from absent keys.
        for (int64_t i = 0; i < n + misses; ++i) {
            char* at = cached->text.data() + i * 16;
            if (i < n) {
                at[0] = static_cast<char>('A' + (at[0] - 'a'));
                cached->present.emplace_back(at, 16);
            } else {
                cached->absent.emplace_back(at, 16);
            }
        }
        cached_n = n;
    }
    return *cached;
}

// ---- the maps behind one interface ----------------------------------------------

struct DorvU64 {
    static constexpr const char* name = "dorv";
    using Key = uint64_t;
    Map m{};
    DorvU64() { dorv_map_init(&m, dorv_heap_allocator(), 0, 0, site, site_len); }
    ~DorvU64() { dorv_map_free(&m, 8, 8, site, site_len); }
    static DorvHashFn hash() { return reinterpret_cast<DorvHashFn>(&dorv_key_hash_flat); }
    static DorvEqFn eq() { return reinterpret_cast<DorvEqFn>(&dorv_key_eq_flat); }
    void put(uint64_t k, uint64_t v) {
        dorv_map_put(&m, &k, &v, 8, 8, hash(), eq(), site, site_len);
    }
    bool get(uint64_t k, uint64_t* v) const {
        return dorv_map_get(&m, &k, v, 8, 8, hash(), eq(), site, site_len);
    }
    bool remove(uint64_t k) {
        return dorv_map_remove(&m, &k, nullptr, 8, 8, hash(), eq(), site, site_len);
    }
    uint64_t sum() const {
        uint64_t total = 0, k, v;
        int64_t cursor = 0;
        while (dorv_map_next(&m, &cursor, &k, &v, 8, 8, site, site_len)) total += v;
        return total;
    }
    int64_t bytes() const {
        return m.storage == nullptr ? 0 : dorv::map_block_size(8, 8, int64_t{1} << m.shift);
    }
    int64_t capacity() const { return m.storage == nullptr ? 0 : int64_t{1} << m.shift; }
};

struct DorvText {
    static constexpr const char* name = "dorv";
    using Key = std::string_view;
    Map m{};
    DorvText() { dorv_map_init(&m, dorv_heap_allocator(), 0, 0, site, site_len); }
    ~DorvText() { dorv_map_free(&m, 16, 8, site, site_len); }
    static DorvHashFn hash() { return reinterpret_cast<DorvHashFn>(&dorv_key_hash_str); }
    static DorvEqFn eq() { return reinterpret_cast<DorvEqFn>(&dorv_key_eq_str); }
    static Bytes view(std::string_view t) {
        return Bytes{t.data(), static_cast<int64_t>(t.size())};
    }
    void put(std::string_view k, uint64_t v) {
        const Bytes key = view(k);
        dorv_map_put(&m, &key, &v, 16, 8, hash(), eq(), site, site_len);
    }
    bool get(std::string_view k, uint64_t* v) const {
        const Bytes key = view(k);
        return dorv_map_get(&m, &key, v, 16, 8, hash(), eq(), site, site_len);
    }
    bool remove(std::string_view k) {
        const Bytes key = view(k);
        return dorv_map_remove(&m, &key, nullptr, 16, 8, hash(), eq(), site, site_len);
    }
    uint64_t sum() const {
        uint64_t total = 0, v;
        Bytes k;
        int64_t cursor = 0;
        while (dorv_map_next(&m, &cursor, &k, &v, 16, 8, site, site_len)) total += v;
        return total;
    }
    int64_t bytes() const {
        return m.storage == nullptr ? 0 : dorv::map_block_size(16, 8, int64_t{1} << m.shift);
    }
    int64_t capacity() const { return m.storage == nullptr ? 0 : int64_t{1} << m.shift; }
};

// The same maps through functions of the caller's own that compute the
// built-in hashes: the road every key type but the built-ins takes.
uint64_t caller_flat_hash(const void* key, uint64_t seed, int64_t, RestartNode**) noexcept {
    return dorv::mix64(seed + dorv::load_le64(key));
}
bool caller_flat_eq(const void* a, const void* b, int64_t, RestartNode**) noexcept {
    return dorv::load_le64(a) == dorv::load_le64(b);
}
uint64_t caller_text_hash(const void* key, uint64_t seed, int64_t, RestartNode**) noexcept {
    const auto* t = static_cast<const Bytes*>(key);
    return dorv::mix64(dorv::fnv_words(t->data, t->len, seed));
}
bool caller_text_eq(const void* a, const void* b, int64_t, RestartNode**) noexcept {
    const auto* x = static_cast<const Bytes*>(a);
    const auto* y = static_cast<const Bytes*>(b);
    return x->len == y->len &&
           (x->len == 0 || std::memcmp(x->data, y->data, static_cast<size_t>(x->len)) == 0);
}

struct CallerU64 : DorvU64 {
    static constexpr const char* name = "dorv";
    static DorvHashFn hash() { return &caller_flat_hash; }
    static DorvEqFn eq() { return &caller_flat_eq; }
    void put(uint64_t k, uint64_t v) {
        dorv_map_put(&m, &k, &v, 8, 8, hash(), eq(), site, site_len);
    }
    bool get(uint64_t k, uint64_t* v) const {
        return dorv_map_get(&m, &k, v, 8, 8, hash(), eq(), site, site_len);
    }
};

struct CallerText : DorvText {
    static constexpr const char* name = "dorv";
    static DorvHashFn hash() { return &caller_text_hash; }
    static DorvEqFn eq() { return &caller_text_eq; }
    void put(std::string_view k, uint64_t v) {
        const Bytes key = view(k);
        dorv_map_put(&m, &key, &v, 16, 8, hash(), eq(), site, site_len);
    }
    bool get(std::string_view k, uint64_t* v) const {
        const Bytes key = view(k);
        return dorv_map_get(&m, &key, v, 16, 8, hash(), eq(), site, site_len);
    }
};

// The built-in road again, under a name of its own, as the caller road's
// nearest peer.
template <typename Builtin>
struct BuiltinRoad : Builtin {
    static constexpr const char* name = "dorv, built-in functions";
};

// The same maps read through the header's inline forms (get, and the walk),
// as a backend that emits them would; each reads the filled map of its Store.
struct DorvU64Inline {
    static constexpr const char* name = "dorv";
    using Key = uint64_t;
    using Store = DorvU64;
    const Map* m = nullptr;  // the filled map of a DorvU64
    // Inlined into the row's loop, as compiled code that emits the form
    // has it in its own.
    [[gnu::always_inline]] bool get(uint64_t k, uint64_t* v) const {
        return dorv_map_get_inline(m, &k, v, 8, 8, DorvU64::hash(), DorvU64::eq(), site, site_len);
    }
    uint64_t sum() const {
        uint64_t total = 0, k, v;
        DorvMapWalk walk;
        dorv_map_walk_start(&walk, m, 0);
        while (dorv_map_walk_next(&walk, &k, &v, 8, 8, site, site_len)) total += v;
        return total;
    }
};
struct DorvTextInline {
    static constexpr const char* name = "dorv";
    using Key = std::string_view;
    using Store = DorvText;
    const Map* m = nullptr;  // the filled map of a DorvText
    uint64_t sum() const {
        uint64_t total = 0, v;
        Bytes k;
        DorvMapWalk walk;
        dorv_map_walk_start(&walk, m, 0);
        while (dorv_map_walk_next(&walk, &k, &v, 16, 8, site, site_len)) total += v;
        return total;
    }
};

// The same maps walked through the out-of-line step, as a backend that
// calls rather than inlines would.
struct DorvU64Walk {
    static constexpr const char* name = "dorv";
    using Key = uint64_t;
    using Store = DorvU64;
    const Map* m = nullptr;  // the filled map of a DorvU64
    uint64_t sum() const {
        uint64_t total = 0, k, v;
        DorvMapWalk walk;
        dorv_map_walk_start(&walk, m, 0);
        while (dorv_map_walk_step(&walk, &k, &v, 8, 8, site, site_len)) total += v;
        return total;
    }
};
struct DorvTextWalk {
    static constexpr const char* name = "dorv";
    using Key = std::string_view;
    using Store = DorvText;
    const Map* m = nullptr;  // the filled map of a DorvText
    uint64_t sum() const {
        uint64_t total = 0, v;
        Bytes k;
        DorvMapWalk walk;
        dorv_map_walk_start(&walk, m, 0);
        while (dorv_map_walk_step(&walk, &k, &v, 16, 8, site, site_len)) total += v;
        return total;
    }
};

// Counts the bytes a peer holds, for the memory rows.
inline int64_t peer_live_bytes = 0;
template <typename T>
struct CountingAllocator {
    using value_type = T;
    CountingAllocator() = default;
    template <typename U>
    CountingAllocator(const CountingAllocator<U>&) {}
    T* allocate(size_t n) {
        peer_live_bytes += static_cast<int64_t>(n * sizeof(T));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) {
        peer_live_bytes -= static_cast<int64_t>(n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const CountingAllocator<U>&) const {
        return true;
    }
};

template <typename Table, const char* Name>
struct Peer {
    static constexpr const char* name = Name;
    using Key = typename Table::key_type;
    Table t;
    void put(Key k, uint64_t v) { t.insert_or_assign(k, v); }
    bool get(Key k, uint64_t* v) const {
        const auto it = t.find(k);
        if (it == t.end()) return false;
        *v = it->second;
        return true;
    }
    bool remove(Key k) { return t.erase(k) != 0; }
    uint64_t sum() const {
        uint64_t total = 0;
        for (const auto& [k, v] : t) total += v;
        return total;
    }
    int64_t capacity() const {
        if constexpr (
            requires { t.bucket_count(); } && !requires { t.capacity(); })
            return static_cast<int64_t>(t.bucket_count());
        else return static_cast<int64_t>(t.capacity());
    }
};

constexpr char absl_name[] = "absl::flat_hash_map";
constexpr char boost_name[] = "boost::unordered_flat_map";
constexpr char std_name[] = "std::unordered_map";

template <typename K, typename H>
using AbslMap = absl::flat_hash_map<K, uint64_t, H, std::equal_to<K>,
                                    CountingAllocator<std::pair<const K, uint64_t>>>;
template <typename K, typename H>
using BoostMap = boost::unordered_flat_map<K, uint64_t, H, std::equal_to<K>,
                                           CountingAllocator<std::pair<const K, uint64_t>>>;
template <typename K, typename H>
using StdMap = std::unordered_map<K, uint64_t, H, std::equal_to<K>,
                                  CountingAllocator<std::pair<const K, uint64_t>>>;

using AbslU64 = Peer<AbslMap<uint64_t, U64Hash>, absl_name>;
using BoostU64 = Peer<BoostMap<uint64_t, U64Hash>, boost_name>;
using StdU64 = Peer<StdMap<uint64_t, U64Hash>, std_name>;
using AbslText = Peer<AbslMap<std::string_view, TextHash>, absl_name>;
using BoostText = Peer<BoostMap<std::string_view, TextHash>, boost_name>;
using StdText = Peer<StdMap<std::string_view, TextHash>, std_name>;

template <typename Impl>
const KeySet<typename Impl::Key>& keys_for(int64_t n) {
    if constexpr (std::is_same_v<typename Impl::Key, uint64_t>) return u64_keys(n);
    else return text_keys(n);
}

// The filled maps of one key type and size are kept between the rows that
// use them, one per implementation (the 4-million-entry ones take long to
// build), since the rows of one operation run for every implementation in
// turn; moving on to another key type or size drops them all.
std::vector<std::function<void()>> drop_filled;
int64_t filled_generation = -1;

template <typename Impl>
Impl& filled_map(int64_t n);

// The map an implementation reads: its own, or, for a view that only reads
// through other calls, the one of its Store.
template <typename Impl>
Impl& filled(int64_t n) {
    if constexpr (requires { typename Impl::Store; }) {
        static Impl view;
        view.m = &filled_map<typename Impl::Store>(n).m;
        return view;
    } else {
        return filled_map<Impl>(n);
    }
}

template <typename Impl>
Impl& filled_map(int64_t n) {
    static std::unique_ptr<Impl> map;
    const int64_t generation = n * 2 + (std::is_same_v<typename Impl::Key, uint64_t> ? 0 : 1);
    if (generation != filled_generation) {
        for (const auto& drop : drop_filled) drop();
        drop_filled.clear();
        filled_generation = generation;
    }
    if (map == nullptr) {
        map = std::make_unique<Impl>();
        for (const auto& k : keys_for<Impl>(n).present) map->put(k, 1);
        drop_filled.emplace_back([] { map.reset(); });
    }
    return *map;
}
template <typename Impl>
void refill(Impl& map, int64_t n) {
    for (const auto& k : keys_for<Impl>(n).present) map.put(k, 1);
}

// ---- the operations ------------------------------------------------------------------

template <typename Impl, int64_t N>
void lookup_hit(benchmark::State& state) {
    const auto& keys = keys_for<Impl>(N).present;
    const Impl& map = filled<Impl>(N);
    size_t i = 0;
    uint64_t v = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.get(keys[i], &v));
        benchmark::DoNotOptimize(v);
        if (++i == keys.size()) i = 0;
    }
}

template <typename Impl, int64_t N>
void lookup_miss(benchmark::State& state) {
    const auto& keys = keys_for<Impl>(N).absent;
    const Impl& map = filled<Impl>(N);
    size_t i = 0;
    uint64_t v = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.get(keys[i], &v));
        if (++i == keys.size()) i = 0;
    }
}

template <typename Impl, int64_t N>
void overwrite(benchmark::State& state) {
    const auto& keys = keys_for<Impl>(N).present;
    Impl& map = filled<Impl>(N);
    size_t i = 0;
    for (auto _ : state) {
        map.put(keys[i], i);
        benchmark::ClobberMemory();
        if (++i == keys.size()) i = 0;
    }
}

// Removes keys in turn; once all are gone the map is filled again untimed.
template <typename Impl, int64_t N>
void remove(benchmark::State& state) {
    const auto& keys = keys_for<Impl>(N).present;
    Impl& map = filled<Impl>(N);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.remove(keys[i]));
        if (++i == keys.size()) {
            state.PauseTiming();
            refill(map, N);
            i = 0;
            state.ResumeTiming();
        }
    }
    refill(map, N);
}

// Inserts into a map that starts empty and grows; a fresh one each N keys.
template <typename Impl, int64_t N>
void insert_growing(benchmark::State& state) {
    const auto& keys = keys_for<Impl>(N).present;
    auto map = std::make_unique<Impl>();
    size_t i = 0;
    for (auto _ : state) {
        map->put(keys[i], i);
        if (++i == keys.size()) {
            state.PauseTiming();
            map = std::make_unique<Impl>();
            i = 0;
            state.ResumeTiming();
        }
    }
}

template <typename Impl, int64_t N>
void iterate(benchmark::State& state) {
    const Impl& map = filled<Impl>(N);
    for (auto _ : state) benchmark::DoNotOptimize(map.sum());
}

// Bytes per entry when the table holds as many entries as it can before it
// grows again, near 64 thousand entries.
template <typename Impl>
void memory_per_entry(benchmark::State& state) {
    const auto& keys = keys_for<Impl>(1 << 18).present;
    double per_entry = 0;
    for (auto _ : state) {
        const int64_t base = peer_live_bytes;
        auto map = std::make_unique<Impl>();
        int64_t entries = 0, limit_bytes = 0, limit_entries = 0;
        int64_t last_capacity = map->capacity();
        for (const auto& k : keys) {
            map->put(k, 1);
            ++entries;
            const int64_t capacity = map->capacity();
            if (capacity != last_capacity && entries > 1) {
                if (last_capacity >= (1 << 16)) break;  // the previous table was full
                last_capacity = capacity;
            }
            int64_t bytes;
            if constexpr (requires { map->bytes(); }) bytes = map->bytes();
            else bytes = peer_live_bytes - base;
            limit_bytes = bytes;
            limit_entries = entries;
        }
        per_entry = static_cast<double>(limit_bytes) / static_cast<double>(limit_entries);
    }
    dorv::bench::report_value(state, per_entry, "bytes per entry");
}

// ---- registration ------------------------------------------------------------------------

// Each operation is registered for our map and then at once for its peers,
// so that the rows compared in a ratio run next to each other and drift in
// the machine's speed during a long run does not fall between them.
template <int64_t N, typename... Impls>
void register_size(const std::string& keys) {
    const std::string at = " " + keys + " @" + (N == 1000 ? "1K" : N == 65536 ? "64K" : "4M");
    const bool big = N > 100000;
    const double min_time = big ? 0.1 : 0.05;
    (dorv::bench::row("map lookup hit" + at, Impls::name, lookup_hit<Impls, N>)->MinTime(min_time),
     ...);
    (dorv::bench::row("map lookup miss" + at, Impls::name, lookup_miss<Impls, N>)
         ->MinTime(min_time),
     ...);
    (dorv::bench::row("map overwrite" + at, Impls::name, overwrite<Impls, N>)->MinTime(min_time),
     ...);
    (dorv::bench::row("map iterate (one pass)" + at, Impls::name, iterate<Impls, N>)
         ->MinTime(min_time),
     ...);
    (dorv::bench::row("map remove" + at, Impls::name, remove<Impls, N>)->MinTime(min_time), ...);
    const auto insert = [&](auto* bench) {
        if (big) bench->Iterations(N);
        else bench->MinTime(min_time);
    };
    (insert(dorv::bench::row("map insert growing" + at, Impls::name, insert_growing<Impls, N>)),
     ...);
}

// Lookups and growing insertion through caller-supplied functions, beside
// the built-in road and one peer.
template <int64_t N, typename... Impls>
void register_caller_size(const std::string& keys) {
    const std::string at =
        " " + keys + " @" + (N == 1000 ? "1K" : "64K") + " through caller-supplied functions";
    (dorv::bench::row("map lookup hit" + at, Impls::name, lookup_hit<Impls, N>)->MinTime(0.05),
     ...);
    (dorv::bench::row("map lookup miss" + at, Impls::name, lookup_miss<Impls, N>)->MinTime(0.05),
     ...);
    (dorv::bench::row("map insert growing" + at, Impls::name, insert_growing<Impls, N>)
         ->MinTime(0.05),
     ...);
}

template <typename... Impls>
void register_caller(const std::string& keys) {
    register_caller_size<1000, Impls...>(keys);
    register_caller_size<65536, Impls...>(keys);
}

// Rows for the inline forms: the walk and, for 8-byte keys, the lookups,
// each beside the same peers.
template <int64_t N, typename Inline, typename... Peers>
void register_inline_size(const std::string& keys) {
    constexpr bool lookups = requires(const Inline& i, uint64_t* v) {
        i.get(typename Inline::Key{}, v);
    };
    const std::string at = " " + keys + " @" + (N == 1000 ? "1K" : N == 65536 ? "64K" : "4M");
    const double min_time = N > 100000 ? 0.1 : 0.05;
    using dorv::bench::row;
    if constexpr (lookups) {
        row("map lookup hit" + at + " (inline)", Inline::name, lookup_hit<Inline, N>)
            ->MinTime(min_time);
        (row("map lookup hit" + at + " (inline)", Peers::name, lookup_hit<Peers, N>)
             ->MinTime(min_time),
         ...);
        row("map lookup miss" + at + " (inline)", Inline::name, lookup_miss<Inline, N>)
            ->MinTime(min_time);
        (row("map lookup miss" + at + " (inline)", Peers::name, lookup_miss<Peers, N>)
             ->MinTime(min_time),
         ...);
    }
    row("map iterate (inline)" + at, Inline::name, iterate<Inline, N>)->MinTime(min_time);
    (row("map iterate (inline)" + at, Peers::name, iterate<Peers, N>)->MinTime(min_time), ...);
}

// Rows for the out-of-line walk, beside the same peers.
template <int64_t N, typename Walk, typename... Peers>
void register_walk_size(const std::string& keys) {
    const std::string op = "map iterate (walk, out of line) " + keys + " @" +
                           (N == 1000    ? "1K"
                            : N == 65536 ? "64K"
                                         : "4M");
    const double min_time = N > 100000 ? 0.1 : 0.05;
    dorv::bench::row(op, Walk::name, iterate<Walk, N>)->MinTime(min_time);
    (dorv::bench::row(op, Peers::name, iterate<Peers, N>)->MinTime(min_time), ...);
}

template <typename... Impls>
void register_impls(const std::string& keys) {
    register_size<1000, Impls...>(keys);
    register_size<65536, Impls...>(keys);
    register_size<4194304, Impls...>(keys);
}

const bool registered = [] {
    register_impls<DorvU64, AbslU64, BoostU64, StdU64>("u64->u64");
    register_impls<DorvText, AbslText, BoostText, StdText>("text16->u64");
    register_caller<CallerU64, BuiltinRoad<DorvU64>, AbslU64>("u64->u64");
    register_caller<CallerText, BuiltinRoad<DorvText>, AbslText>("text16->u64");
    register_inline_size<1000, DorvU64Inline, AbslU64, BoostU64>("u64->u64");
    register_inline_size<65536, DorvU64Inline, AbslU64, BoostU64>("u64->u64");
    register_inline_size<4194304, DorvU64Inline, AbslU64, BoostU64>("u64->u64");
    register_inline_size<1000, DorvTextInline, AbslText, BoostText>("text16->u64");
    register_inline_size<65536, DorvTextInline, AbslText, BoostText>("text16->u64");
    register_inline_size<4194304, DorvTextInline, AbslText, BoostText>("text16->u64");
    register_walk_size<1000, DorvU64Walk, AbslU64, BoostU64>("u64->u64");
    register_walk_size<65536, DorvU64Walk, AbslU64, BoostU64>("u64->u64");
    register_walk_size<4194304, DorvU64Walk, AbslU64, BoostU64>("u64->u64");
    register_walk_size<1000, DorvTextWalk, AbslText, BoostText>("text16->u64");
    register_walk_size<65536, DorvTextWalk, AbslText, BoostText>("text16->u64");
    register_walk_size<4194304, DorvTextWalk, AbslText, BoostText>("text16->u64");
    for (const char* keys : {"u64->u64", "text16->u64"}) {
        const std::string op = std::string("map bytes per entry at the load limit ") + keys;
        const bool text = keys[0] == 't';
        dorv::bench::row(op, "dorv", text ? memory_per_entry<DorvText> : memory_per_entry<DorvU64>)
            ->Iterations(1);
        dorv::bench::row(op, absl_name,
                         text ? memory_per_entry<AbslText> : memory_per_entry<AbslU64>)
            ->Iterations(1);
        dorv::bench::row(op, boost_name,
                         text ? memory_per_entry<BoostText> : memory_per_entry<BoostU64>)
            ->Iterations(1);
        dorv::bench::row(op, std_name, text ? memory_per_entry<StdText> : memory_per_entry<StdU64>)
            ->Iterations(1);
    }
    return true;
}();

}  // namespace
