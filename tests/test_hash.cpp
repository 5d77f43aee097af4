// Built-in hashes and equalities: the reference values, what a seed and a
// size change, the word-and-tail split, and the second names.
#include <dorv/hash.h>
#include <dorv/map.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rt/hash_inline.h"
#include "rt/map_layout.h"

namespace {

Bytes text(const std::string& s) { return {s.data(), static_cast<int64_t>(s.size())}; }

uint64_t flat(const std::string& s, uint64_t seed) {
    return dorv_key_hash_flat(s.data(), seed, static_cast<int64_t>(s.size()));
}
uint64_t str(const std::string& s, uint64_t seed) {
    Bytes b = text(s);
    return dorv_key_hash_str(&b, seed);
}

// Every size from 0 to 17 plus a long one, with bytes that differ by position.
std::vector<std::string> keys_of_every_size() {
    std::vector<std::string> keys;
    for (int n = 0; n <= 17; ++n) {
        std::string k;
        for (int i = 0; i < n; ++i) k.push_back(static_cast<char>(0x31 + 7 * i + n));
        keys.push_back(k);
    }
    keys.push_back(std::string(1000, '\xa5'));
    return keys;
}

TEST(Hash, ReferenceValuesWithSeedZero) {
    struct Row {
        std::string input;
        uint64_t flat, text;
    };
    const Row rows[] = {
        {"", 0xf52a15e9a9b5e89bull, 0xf52a15e9a9b5e89bull},
        {"a", 0xaeff7d4b5b72ec99ull, 0x02c0bdbf481420f8ull},
        {"abc", 0x0dd490490804b508ull, 0x0dd490490804b508ull},
        {"abcd", 0xd8aaebaadf44c5d0ull, 0x92682c7e124e7502ull},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(flat(r.input, 0), r.flat) << '"' << r.input << '"';
        EXPECT_EQ(str(r.input, 0), r.text) << '"' << r.input << '"';
    }
    EXPECT_EQ(dorv_hash_combine(0, 0), 0xe220a8397b1dcdafull);
}

TEST(Hash, SeedsChangeEveryHashAndTheSameInputsRepeat) {
    for (const std::string& k : keys_of_every_size()) {
        EXPECT_NE(flat(k, 1), flat(k, 2)) << "size " << k.size();
        EXPECT_NE(str(k, 1), str(k, 2)) << "size " << k.size();
        EXPECT_EQ(flat(k, 0x1234), flat(k, 0x1234));
        EXPECT_EQ(str(k, 0x1234), str(k, 0x1234));
    }
}

// Texts have no scalar shortcut: a text and a flat key of the same bytes hash
// alike except at sizes 1, 2, 4 and 8.
TEST(Hash, TextAndFlatAgreeExceptAtScalarSizes) {
    for (const std::string& k : keys_of_every_size()) {
        const size_t n = k.size();
        const bool scalar = n == 1 || n == 2 || n == 4 || n == 8;
        if (scalar) EXPECT_NE(flat(k, 77), str(k, 77)) << "size " << n;
        else EXPECT_EQ(flat(k, 77), str(k, 77)) << "size " << n;
    }
}

// Scalars are zero-extended values plus the seed; bytes past the size, and
// the address's alignment, play no part.
TEST(Hash, ScalarKeysReadExactlyTheirSize) {
    alignas(8) unsigned char buf[24];
    std::memset(buf, 0xee, sizeof buf);
    const unsigned char value[8] = {0xff, 0x01, 0x80, 0x7f, 0x00, 0x10, 0x20, 0xfe};
    for (int64_t size : {1, 2, 4, 8}) {
        uint64_t v = 0;
        std::memcpy(&v, value, static_cast<size_t>(size));
        for (int offset : {0, 1, 3}) {
            std::memcpy(buf + offset, value, static_cast<size_t>(size));
            EXPECT_EQ(dorv_key_hash_flat(buf + offset, 99, size), dorv::mix64(99 + v))
                << "size " << size << " at offset " << offset;
        }
    }
}

// A 9-byte key: one little-endian word, then one byte, each folded by FNV-1a.
TEST(Hash, NineByteKeyIsOneWordAndOneByte) {
    const unsigned char key[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const uint64_t seed = 5;
    const uint64_t prime = 0x100000001b3ull;
    uint64_t h = seed ^ 0xcbf29ce484222325ull;
    h = (h ^ 0x0706050403020100ull) * prime;
    h = (h ^ 0x08) * prime;
    EXPECT_EQ(dorv_key_hash_flat(key, seed, 9), dorv::mix64(h));
    // The same nine bytes at an odd address.
    unsigned char shifted[10];
    std::memcpy(shifted + 1, key, 9);
    EXPECT_EQ(dorv_key_hash_flat(shifted + 1, seed, 9), dorv::mix64(h));
}

TEST(Hash, CombineFollowsItsFormulaAndIsNotSymmetric) {
    const uint64_t h = 0x0123456789abcdefull, v = 42;
    EXPECT_EQ(dorv_hash_combine(h, v),
              dorv::mix64(h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2))));
    EXPECT_NE(dorv_hash_combine(1, 2), dorv_hash_combine(2, 1));
}

TEST(Equality, FlatKeysOfEverySize) {
    for (const std::string& k : keys_of_every_size()) {
        const auto n = static_cast<int64_t>(k.size());
        std::string same = k;  // a different address, the same bytes
        EXPECT_TRUE(dorv_key_eq_flat(k.data(), same.data(), n)) << "size " << n;
        if (n == 0) continue;
        std::string last_differs = k;
        last_differs.back() ^= 1;
        EXPECT_FALSE(dorv_key_eq_flat(k.data(), last_differs.data(), n)) << "size " << n;
        std::string first_differs = k;
        first_differs.front() ^= 0x40;
        EXPECT_FALSE(dorv_key_eq_flat(k.data(), first_differs.data(), n)) << "size " << n;
    }
    EXPECT_TRUE(dorv_key_eq_flat("x", "y", 0));
}

TEST(Equality, EightByteKeysDifferingInTheLastByte) {
    const unsigned char a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const unsigned char b[8] = {1, 2, 3, 4, 5, 6, 7, 9};
    EXPECT_FALSE(dorv_key_eq_flat(a, b, 8));
    EXPECT_NE(dorv_key_hash_flat(a, 0, 8), dorv_key_hash_flat(b, 0, 8));
}

TEST(Equality, TextsCompareLengthsBeforeBytes) {
    // Null data pointers: reading them would crash, so these show that the
    // bytes of empty texts and of texts of different lengths are not read.
    const Bytes empty_null{nullptr, 0}, empty_here{"zzz", 0};
    const Bytes five_null{nullptr, 5}, three_null{nullptr, 3};
    EXPECT_TRUE(dorv_key_eq_str(&empty_null, &empty_here));
    EXPECT_FALSE(dorv_key_eq_str(&five_null, &three_null));

    const std::string abc = "abc", abc_copy = "abc", abd = "abd", ab = "ab";
    const Bytes t1 = text(abc), t2 = text(abc_copy), t3 = text(abd), t4 = text(ab);
    EXPECT_TRUE(dorv_key_eq_str(&t1, &t2));
    EXPECT_FALSE(dorv_key_eq_str(&t1, &t3));
    EXPECT_FALSE(dorv_key_eq_str(&t1, &t4));
}

// The second names are the same functions (one address), and so are bound
// to give the same results; the table of inputs guards the results too.
TEST(Hash, SecondNamesAreTheSameFunctions) {
    EXPECT_EQ(reinterpret_cast<void*>(&dorv_hash_flat),
              reinterpret_cast<void*>(&dorv_key_hash_flat));
    EXPECT_EQ(reinterpret_cast<void*>(&dorv_eq_flat), reinterpret_cast<void*>(&dorv_key_eq_flat));
    EXPECT_EQ(reinterpret_cast<void*>(&dorv_hash_str), reinterpret_cast<void*>(&dorv_key_hash_str));
    EXPECT_EQ(reinterpret_cast<void*>(&dorv_eq_str), reinterpret_cast<void*>(&dorv_key_eq_str));

    const std::vector<std::string> keys = keys_of_every_size();
    for (const std::string& k : keys) {
        const auto n = static_cast<int64_t>(k.size());
        const Bytes b = text(k);
        for (uint64_t seed : {0ull, 1ull, 0xdeadbeefcafef00dull}) {
            EXPECT_EQ(dorv_hash_flat(k.data(), seed, n), dorv_key_hash_flat(k.data(), seed, n));
            EXPECT_EQ(dorv_hash_str(&b, seed), dorv_key_hash_str(&b, seed));
        }
        for (const std::string& other : keys) {
            const Bytes o = text(other);
            EXPECT_EQ(dorv_eq_str(&b, &o), dorv_key_eq_str(&b, &o));
            if (other.size() >= k.size())
                EXPECT_EQ(dorv_eq_flat(k.data(), other.data(), n),
                          dorv_key_eq_flat(k.data(), other.data(), n));
        }
    }
}

// Compiled code passes the built-ins to the map cast to its four-argument
// slot types. The map recognises them there and calls each with its own
// type (a call through the slot's type would go through a pointer of the
// wrong function type), so in a map they give exactly their direct results:
// every stored hash word is the built-in's hash under the block's seed.
TEST(Hash, BuiltinsFitTheMapSlots) {
    const auto hash_flat = reinterpret_cast<DorvHashFn>(&dorv_key_hash_flat);
    const auto eq_flat = reinterpret_cast<DorvEqFn>(&dorv_key_eq_flat);
    const auto hash_str = reinterpret_cast<DorvHashFn>(&dorv_key_hash_str);
    const auto eq_str = reinterpret_cast<DorvEqFn>(&dorv_key_eq_str);
    constexpr char site[] = "h.dorv:1:1";
    char why[128] = {};

    Map flat{};
    dorv_map_init(&flat, dorv_heap_allocator(), 0, 0, site, 10);
    for (uint64_t key = 0x1122334455667788ull; key < 0x1122334455667788ull + 20; ++key)
        ASSERT_TRUE(dorv_map_put(&flat, &key, &key, 8, 8, hash_flat, eq_flat, site, 10));
    const uint64_t key = 0x1122334455667788ull + 7, absent = 3;
    uint64_t value = 0;
    EXPECT_TRUE(dorv_map_get(&flat, &key, &value, 8, 8, hash_flat, eq_flat, site, 10));
    EXPECT_EQ(value, key);
    EXPECT_FALSE(dorv_map_has(&flat, &absent, 8, 8, hash_flat, eq_flat, site, 10));
    EXPECT_TRUE(dorv::map_validate(&flat, 8, 8, hash_flat, why, sizeof why)) << why;
    dorv_map_free(&flat, 8, 8, site, 10);

    Map texts{};
    dorv_map_init(&texts, dorv_heap_allocator(), 0, 0, site, 10);
    const std::string s = "a text key", s_copy = s, other = "another key";
    const Bytes b = text(s), b_copy = text(s_copy), o = text(other);
    ASSERT_TRUE(dorv_map_put(&texts, &b, &value, 16, 8, hash_str, eq_str, site, 10));
    EXPECT_TRUE(dorv_map_has(&texts, &b_copy, 16, 8, hash_str, eq_str, site, 10));
    EXPECT_FALSE(dorv_map_has(&texts, &o, 16, 8, hash_str, eq_str, site, 10));
    EXPECT_TRUE(dorv::map_validate(&texts, 16, 8, hash_str, why, sizeof why)) << why;
    dorv_map_free(&texts, 16, 8, site, 10);
}

}  // namespace
