// The structure checks of a module object (agent/resident/object_check.h)
// over damaged copies of a built module version: every cut of the file is
// refused, and every copy with one header byte flipped is either refused or
// opened by the dynamic linker without a fault (in a child, from a sealed
// in-memory copy, as the resident loads it).
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "object_check.h"

namespace {

using Image = std::vector<unsigned char>;

Image read_module(const std::string& name) {
    std::ifstream in(std::string(DORV_MODULES) + "/" + name, std::ios::binary);
    return Image(std::istreambuf_iterator<char>(in), {});
}

bool accepted(const Image& image, std::string* why = nullptr) {
    std::string_view manifest;
    std::string reason;
    const bool ok = dorv::object::check({image.data(), image.size()}, &manifest, &reason);
    if (why) *why = reason;
    return ok;
}

// Has the dynamic linker open each image in turn (and close it again), in
// one child: its wait status, with exit status 0 when every one opened and
// 1 when any was declined.
int open_in_child(const std::vector<Image>& images) {
    const pid_t pid = fork();
    if (pid == 0) {
        int declined = 0;
        for (const Image& image : images) {
            const int fd = memfd_create("variant.so", MFD_CLOEXEC);
            if (fd < 0 ||
                write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size()))
                _exit(3);
            void* handle =
                dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle != nullptr) dlclose(handle);
            else declined = 1;
            close(fd);
        }
        _exit(declined);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

int open_in_child(const Image& image) { return open_in_child(std::vector<Image>{image}); }

TEST(ObjectCheck, TakesEveryBuiltVersionWithTheManifestItCarries) {
    for (const char* name :
         {"score.v1.so", "score.v2.so", "divide.v1.so", "crowd.v1.so", "noentry.v1.so"}) {
        const Image image = read_module(name);
        ASSERT_FALSE(image.empty()) << name;
        std::string_view manifest;
        std::string why;
        ASSERT_TRUE(dorv::object::check({image.data(), image.size()}, &manifest, &why))
            << name << ": " << why;
        EXPECT_TRUE(manifest.starts_with("dorv-manifest 2\nmodule ")) << name;
        EXPECT_EQ(manifest.back(), '\0') << name;
        // And the linker takes it (the runtime it calls is this test's own).
        EXPECT_EQ(open_in_child(image), 0) << name;
    }
}

TEST(ObjectCheck, RefusesEveryCutOfTheFile) {
    const Image whole = read_module("score.v1.so");
    ASSERT_FALSE(whole.empty());
    std::vector<size_t> lengths = {0, 1, 4, 63, 64, whole.size() - 1};
    for (size_t percent : {10, 25, 50, 75, 90, 99}) lengths.push_back(whole.size() * percent / 100);
    for (size_t k = 1; k < 128; ++k) lengths.push_back(whole.size() * k / 128);
    for (const size_t length : lengths) {
        const Image cut(whole.begin(), whole.begin() + static_cast<long>(length));
        std::string why;
        EXPECT_FALSE(accepted(cut, &why))
            << "cut to " << length << " of " << whole.size() << " bytes";
        EXPECT_FALSE(why.empty());
    }
}

TEST(ObjectCheck, AFlippedHeaderByteIsRefusedOrHarmless) {
    const Image whole = read_module("score.v1.so");
    ASSERT_GE(whole.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr eh;
    memcpy(&eh, whole.data(), sizeof eh);
    struct Table {
        uint64_t at, size;
        const char* what;
    };
    const Table tables[] = {
        {0, sizeof(Elf64_Ehdr), "the ELF header"},
        {eh.e_phoff, uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr), "the program headers"},
        {eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr), "the section headers"},
    };
    struct Variant {
        const char* table;
        uint64_t at;
        unsigned char mask;
    };
    std::vector<Variant> taken;  // the flips the checks let through
    int refused = 0;
    for (const Table& t : tables) {
        ASSERT_LE(t.at + t.size, whole.size()) << t.what;
        for (uint64_t at = t.at; at < t.at + t.size; ++at) {
            for (const unsigned char mask : {0x01, 0x04, 0x10, 0x80, 0xff}) {
                Image flipped = whole;
                flipped[at] ^= mask;
                if (accepted(flipped)) taken.push_back({t.what, at, mask});
                else ++refused;
            }
        }
    }
    // What the checks let through, the dynamic linker may still decline,
    // but must not fault on: a child opens them a batch at a time, and a
    // batch that faults is opened again one by one to name the culprit.
    auto image_of = [&](const Variant& v) {
        Image flipped = whole;
        flipped[v.at] ^= v.mask;
        return flipped;
    };
    constexpr size_t batch = 256;
    for (size_t first = 0; first < taken.size(); first += batch) {
        std::vector<Image> images;
        for (size_t k = first; k < std::min(taken.size(), first + batch); ++k)
            images.push_back(image_of(taken[k]));
        if (WIFEXITED(open_in_child(images))) continue;
        for (size_t k = first; k < std::min(taken.size(), first + batch); ++k) {
            const int status = open_in_child(image_of(taken[k]));
            ASSERT_TRUE(WIFEXITED(status))
                << taken[k].table << ": byte " << taken[k].at << " ^ " << int{taken[k].mask}
                << " passed the checks and the linker died of signal " << WTERMSIG(status);
        }
    }
    EXPECT_GT(refused, 0);
    printf("flipped header bytes: %d refused, %zu let through and opened without a fault\n",
           refused, taken.size());
}

}  // namespace
