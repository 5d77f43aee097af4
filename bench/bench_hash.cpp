// The built-in hashes through the C ABI against absl::Hash: 8-byte flat keys
// (also through the header's inline form) and texts of 16, 64 and 1024 bytes.
#include <dorv/hash.h>

#include <absl/hash/hash.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"

namespace {

// One timed iteration hashes this whole batch, so a reported 2048 ns means 2 ns per key; the count
// is also spelled out in the row names below and must change with them.
constexpr size_t key_count = 1024;

// The fixed generator seed gives each flat-key benchmark the same keys in the same order, so their
// rows differ only in the hash called.
std::vector<uint64_t> random_keys() {
    std::mt19937_64 gen(12345);
    std::vector<uint64_t> keys(key_count);
    for (uint64_t& k : keys) k = gen();
    return keys;
}

void dorv_flat8(benchmark::State& state) {
    const std::vector<uint64_t> keys = random_keys();
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    // Makes the seed opaque to the optimiser, which could otherwise fold the constant into the
    // hash, above all in the inline form.
    benchmark::DoNotOptimize(seed);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const uint64_t& k : keys) sum += dorv_key_hash_flat(&k, seed, 8);
        // Consuming the sum keeps the hash calls from being dropped as dead code; unsigned
        // overflow in it merely wraps.
        benchmark::DoNotOptimize(sum);
    }
}

void dorv_flat8_inline(benchmark::State& state) {
    const std::vector<uint64_t> keys = random_keys();
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    benchmark::DoNotOptimize(seed);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const uint64_t& k : keys) sum += dorv_key_hash_flat_inline(&k, seed, 8);
        benchmark::DoNotOptimize(sum);
    }
}

void absl_flat8(benchmark::State& state) {
    const std::vector<uint64_t> keys = random_keys();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const uint64_t& k : keys) sum += absl::Hash<uint64_t>{}(k);
        benchmark::DoNotOptimize(sum);
    }
}

constexpr size_t text_count = 64;

std::vector<std::string> random_texts(size_t len) {
    // Seeding with the length gives both rows of one length identical texts, while different
    // lengths draw from different sequences.
    std::mt19937_64 gen(len);
    std::vector<std::string> texts(text_count);
    for (std::string& t : texts) {
        t.resize(len);
        for (char& c : t) c = static_cast<char>('a' + gen() % 26);
    }
    return texts;
}

void dorv_text(benchmark::State& state) {
    const std::vector<std::string> texts = random_texts(static_cast<size_t>(state.range(0)));
    // The views borrow the strings' storage, so texts must stay alive and unmodified through the
    // loop; building them here keeps that work untimed.
    std::vector<Bytes> views;
    for (const std::string& t : texts) views.push_back({t.data(), static_cast<int64_t>(t.size())});
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    benchmark::DoNotOptimize(seed);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const Bytes& b : views) sum += dorv_key_hash_str(&b, seed);
        benchmark::DoNotOptimize(sum);
    }
}

void absl_text(benchmark::State& state) {
    const std::vector<std::string> texts = random_texts(static_cast<size_t>(state.range(0)));
    std::vector<std::string_view> views(texts.begin(), texts.end());
    for (auto _ : state) {
        uint64_t sum = 0;
        for (std::string_view v : views) sum += absl::Hash<std::string_view>{}(v);
        benchmark::DoNotOptimize(sum);
    }
}

const bool registered = [] {
    using dorv::bench::row;
    row("hash 1024 flat 8-byte keys", "dorv", dorv_flat8)->MinTime(0.2);
    row("hash 1024 flat 8-byte keys", "absl::Hash<uint64_t>", absl_flat8)->MinTime(0.2);
    row("hash 1024 flat 8-byte keys (inline)", "dorv", dorv_flat8_inline)->MinTime(0.2);
    // The same peer function is registered again so that the inline row has a counterpart under
    // its own operation name.
    row("hash 1024 flat 8-byte keys (inline)", "absl::Hash<uint64_t>", absl_flat8)->MinTime(0.2);
    for (int64_t len : {16, 64, 1024}) {
        const std::string op = "hash 64 texts of " + std::to_string(len) + " bytes";
        // Arg hands len to state.range(0); at 16 an iteration hashes 64 * 16 = 1024 bytes, at 1024
        // it hashes 65536.
        row(op, "dorv", dorv_text)->Arg(len)->MinTime(0.2);
        row(op, "absl::Hash<std::string_view>", absl_text)->Arg(len)->MinTime(0.2);
    }
    return true;
}();

}  // namespace
