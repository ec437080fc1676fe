// Inputs for the bzip2 block tests: how much of an input fills a block.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace testsupport {

// First-stage bytes of a block at block size 1.
constexpr uint32_t CAPACITY_1 = 100000 - 19;

// Bytes with no two neighbours equal: each byte is one first-stage byte.
inline std::string noRuns(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    char last = 0;
    for (auto& c : s) {
        char next;
        do next = static_cast<char>(gen() & 0xFF);
        while (next == last);
        c = last = next;
    }
    return s;
}

}  // namespace testsupport
