// Code tables: the deflate symbol tables, the model's code lengths from
// symbol counts, run-length codes for code lengths, canonical codes.
#include <algorithm>

#include "deflate/internal.h"

namespace recon {

// The order in which the deflate format sends the 19 code-length code lengths; clen itself is
// indexed by symbol.
const uint8_t CLEN_ORDER[CLEN_CODES] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                        11, 4, 12, 3, 13, 2, 14, 1, 15};
// Base lengths for index 0..28, meaning symbols 257..285. Index c covers LENGTH_BASE[c] to
// LENGTH_BASE[c] + 2^LENGTH_EXTRA[c] - 1, except that 258 stands alone at index 28.
const uint16_t LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Base distances of codes 0..29. Code c covers DIST_BASE[c] to DIST_BASE[c] + 2^DIST_EXTRA[c] - 1,
// and the last one reaches 32768.
const uint16_t DIST_BASE[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

namespace {
// Inverse lookups from a length or distance to its code index, filled once from the base and extra
// tables.
struct CodeTables {
    // Holds the index 0..28 rather than the symbol. Entries 0..2 are never written and stay zero
    // from static zero-initialization.
    uint8_t lenCode[259];
    uint8_t distLow[512];   // distance - 1 < 512
    uint8_t distHigh[256];  // (distance - 1) >> 7
    CodeTables() {
        for (int c = 0; c < 29; ++c) {
            // Code 27's extra bits would reach 258, which has its own code 28, so code 27 stops at
            // 257. Every other code stops just below the next base.
            int top = c == 28 ? 258 : (c == 27 ? 257 : LENGTH_BASE[c + 1] - 1);
            for (int l = LENGTH_BASE[c]; l <= top; ++l) lenCode[l] = static_cast<uint8_t>(c);
        }
        for (int c = 0; c < 30; ++c) {
            uint32_t lo = DIST_BASE[c], hi = lo + (1u << DIST_EXTRA[c]) - 1;
            for (uint32_t d = lo; d <= hi; ++d) {
                if (d - 1 < 512) distLow[d - 1] = static_cast<uint8_t>(c);
                // Low buckets are overwritten by several codes, but they are only read for
                // distances above 512, where each 128-wide bucket lies inside one code. Example:
                // distance 1000 gives 999 >> 7 = 7, and that bucket is written only by code 19
                // (769..1024).
                distHigh[(d - 1) >> 7] = static_cast<uint8_t>(c);
            }
        }
    }
};
// Built at static initialization. The arrays above are constant-initialized, so they already hold
// their values when this constructor reads them.
const CodeTables tables;
}  // namespace

const uint8_t* const LENGTH_CODE = tables.lenCode;
const uint8_t* const DIST_CODE_LOW = tables.distLow;
const uint8_t* const DIST_CODE_HIGH = tables.distHigh;

void sortedLengths(const uint32_t* freq, int count, int maxBits, uint8_t* lengths) {
    // count must not exceed LITLEN_CODES, the size of these stack arrays. Symbols with a zero
    // count get length 0.
    int syms[LITLEN_CODES];
    int m = 0;
    for (int i = 0; i < count; ++i) {
        lengths[i] = 0;
        if (freq[i]) syms[m++] = i;
    }
    if (m == 0) return;
    if (m == 1) {
        lengths[syms[0]] = 1;
        return;
    }
    // Equal counts are ordered by symbol number, so the lengths are deterministic.
    std::sort(syms, syms + m, [&](int a, int b) { return freq[a] != freq[b] ? freq[a] < freq[b] : a < b; });
    // Leaves 0..m-1 in sorted order, inner nodes from m on in the order made;
    // both queues rise in weight.
    uint64_t weight[2 * LITLEN_CODES];
    int parent[2 * LITLEN_CODES];
    for (int i = 0; i < m; ++i) weight[i] = freq[syms[i]];
    int leaf = 0, inner = m, next = m;
    // Leaves come already sorted and inner nodes are made in non-decreasing weight, so the lighter
    // of the two queue fronts is the overall minimum.
    auto take = [&]() { return leaf < m && (inner == next || weight[leaf] <= weight[inner]) ? leaf++ : inner++; };
    for (int k = 0; k < m - 1; ++k) {
        int a = take(), b = take();
        weight[next] = weight[a] + weight[b];
        parent[a] = parent[b] = next;
        ++next;
    }
    int depth[2 * LITLEN_CODES];
    depth[next - 1] = 0;
    int codes[64] = {};
    // A parent always has a larger index than its child, so walking down from the root sets each
    // parent's depth first. Example: counts 1,1,2 merge the 1s into node 3, then the 2 and node 3
    // into the root, giving depths 2,2,1.
    for (int k = next - 2; k >= 0; --k) depth[k] = depth[parent[k]] + 1;
    for (int i = 0; i < m; ++i) codes[std::min(depth[i], maxBits)]++;
    // Over the limit: while the code space is oversubscribed, a code of the
    // longest length that is not full takes the place of one at maxBits.
    auto used = [&]() {
        uint64_t s = 0;
        // The Kraft sum scaled by 2^maxBits: a code of length b uses 2^(maxBits - b) slots.
        for (int b = 1; b <= maxBits; ++b) s += uint64_t(codes[b]) << (maxBits - b);
        return s;
    };
    while (used() > (uint64_t(1) << maxBits)) {
        int b = maxBits - 1;
        while (b > 0 && codes[b] == 0) --b;
        if (b == 0 || codes[maxBits] == 0) break;
        // Each round takes a net one slot off the sum (-2^(maxBits-b) + 2·2^(maxBits-b-1) - 1), so
        // the loop runs as many rounds as the excess.
        codes[b]--;
        codes[b + 1] += 2;
        codes[maxBits]--;
    }
    int idx = 0;
    // syms rises in count, so the rarest symbols take the longest lengths. In the example the 1s
    // get 2 and the 2 gets 1.
    for (int b = maxBits; b >= 1; --b)
        for (int k = 0; k < codes[b] && idx < m; ++k) lengths[syms[idx++]] = static_cast<uint8_t>(b);
}

void buildLengths(const uint32_t* freqIn, int count, int maxBits, uint8_t* lengths) {
    // Nodes 0..count-1 are symbols, count.. are inner nodes.
    constexpr int HEAP = 2 * LITLEN_CODES + 1;
    uint32_t freq[HEAP];
    uint8_t depth[HEAP];
    int dad[HEAP];
    int len[HEAP];
    int heap[HEAP];
    int heapLen = 0, heapMax = HEAP, maxCode = -1;
    for (int n = 0; n < count; ++n) {
        freq[n] = freqIn[n];
        lengths[n] = 0;
        if (freq[n]) { heap[++heapLen] = maxCode = n; depth[n] = 0; }
    }
    // Pads to two leaves at count 1. With none used, symbols 0 and 1 are added; with only symbol
    // 1, symbol 2; with only symbol 5, symbol 0. These keep their count and so receive a length at
    // the end.
    while (heapLen < 2) {
        int node = heap[++heapLen] = maxCode < 2 ? ++maxCode : 0;
        freq[node] = 1;
        depth[node] = 0;
    }
    auto smaller = [&](int a, int b) {
        // On equal weight the shallower subtree counts as smaller, which keeps ties balanced.
        return freq[a] < freq[b] || (freq[a] == freq[b] && depth[a] <= depth[b]);
    };
    auto down = [&](int k) {
        int v = heap[k];
        int j = k << 1;
        while (j <= heapLen) {
            if (j < heapLen && smaller(heap[j + 1], heap[j])) ++j;
            if (smaller(v, heap[j])) break;
            heap[k] = heap[j];
            k = j;
            j <<= 1;
        }
        heap[k] = v;
    };
    for (int n = heapLen / 2; n >= 1; --n) down(n);
    int node = count;
    do {
        int n = heap[1];
        heap[1] = heap[heapLen--];
        down(1);
        int m = heap[1];
        // Removed nodes are stacked downward from the top of the same array, so the root ends at
        // heapMax and the first, lightest node at HEAP-1.
        heap[--heapMax] = n;
        heap[--heapMax] = m;
        freq[node] = freq[n] + freq[m];
        depth[node] = static_cast<uint8_t>(std::max(depth[n], depth[m]) + 1);
        dad[n] = dad[m] = node;
        heap[1] = node++;
        down(1);
    } while (heapLen >= 2);
    heap[--heapMax] = heap[1];

    int blCount[16] = {};
    len[heap[heapMax]] = 0;
    int overflow = 0;
    // Walking from the root toward the lightest nodes sees each parent before its children, so
    // len[dad[n]] is set. Clamped inner nodes add to overflow too.
    for (int h = heapMax + 1; h < HEAP; ++h) {
        int n = heap[h];
        int bits = len[dad[n]] + 1;
        if (bits > maxBits) { bits = maxBits; ++overflow; }
        len[n] = bits;
        if (n > maxCode) continue;
        blCount[bits]++;
    }
    // Each round moves one code from the deepest length below maxBits down a level as two codes,
    // and drops one code at maxBits.
    if (overflow) {
        do {
            int bits = maxBits - 1;
            while (blCount[bits] == 0) --bits;
            blCount[bits]--;
            blCount[bits + 1] += 2;
            blCount[maxBits]--;
            overflow -= 2;
        } while (overflow > 0);
        // Lengths are handed out again from the lightest leaves up, longest first, skipping inner
        // nodes (indices above maxCode).
        int h = HEAP;
        for (int bits = maxBits; bits != 0; --bits) {
            int n = blCount[bits];
            while (n != 0) {
                int m = heap[--h];
                if (m > maxCode) continue;
                len[m] = bits;
                --n;
            }
        }
    }
    for (int n = 0; n < count; ++n) lengths[n] = freq[n] ? static_cast<uint8_t>(len[n]) : 0;
}

void appendRle(const uint8_t* lengths, int count, std::vector<uint16_t>& rle) {
    // prev = -1 makes the first nonzero length always go out literally before any code 16.
    int prev = -1, next = count ? lengths[0] : 0, run = 0;
    // Zero runs may reach 138 (code 18). A repeat of the previous length may reach 6. A new length
    // allows 7, because its first copy goes out literally.
    int maxRun = 7, minRun = 4;
    if (next == 0) { maxRun = 138; minRun = 3; }
    for (int n = 0; n < count; ++n) {
        int cur = next;
        next = n + 1 < count ? lengths[n + 1] : -1;
        if (++run < maxRun && cur == next) continue;
        if (run < minRun) {
            for (int i = 0; i < run; ++i) rle.push_back(static_cast<uint16_t>(cur));
        } else if (cur != 0) {
            // Code 16 copies the previous length, so a new value is sent once and not counted.
            // Example: five 8s after another length give 8, then 16 with extra 1.
            if (cur != prev) { rle.push_back(static_cast<uint16_t>(cur)); --run; }
            rle.push_back(static_cast<uint16_t>(16 | (run - 3) << 5));
        } else if (run <= 10) {
            rle.push_back(static_cast<uint16_t>(17 | (run - 3) << 5));
        } else {
            rle.push_back(static_cast<uint16_t>(18 | (run - 11) << 5));
        }
        run = 0;
        prev = cur;
        if (next == 0) { maxRun = 138; minRun = 3; }
        else if (cur == next) { maxRun = 6; minRun = 3; }
        else { maxRun = 7; minRun = 4; }
    }
}

bool expandRle(const std::vector<uint16_t>& rle, int total, uint8_t* out) {
    int n = 0;
    for (uint16_t e : rle) {
        int sym = e & 31, extra = e >> 5;
        int rep, value;
        // Code 16 fails at the start. Any symbol from 18 up writes 11 + extra zeros.
        if (sym < 16) { rep = 1; value = sym; }
        else if (sym == 16) { if (n == 0) return false; rep = 3 + extra; value = out[n - 1]; }
        else if (sym == 17) { rep = 3 + extra; value = 0; }
        else { rep = 11 + extra; value = 0; }
        // A run that overshoots fails before writing, so out never takes more than total entries.
        if (n + rep > total) return false;
        for (int i = 0; i < rep; ++i) out[n++] = static_cast<uint8_t>(value);
    }
    return n == total;
}

bool lengthsValid(const uint8_t* lengths, int count) {
    // left counts the free codes at the current length, doubling at each step. Lengths 1,1,1 leave
    // 2 - 3 = -1 and fail; incomplete sets pass.
    int64_t left = 1;
    int cnt[16] = {};
    for (int i = 0; i < count; ++i) {
        if (lengths[i] > 15) return false;
        cnt[lengths[i]]++;
    }
    for (int b = 1; b <= 15; ++b) {
        left = left * 2 - cnt[b];
        if (left < 0) return false;
    }
    return true;
}

void canonicalCodes(const uint8_t* lengths, int count, uint16_t* codes) {
    int cnt[16] = {};
    for (int i = 0; i < count; ++i) cnt[lengths[i]]++;
    // Keeps unused symbols from taking code space.
    cnt[0] = 0;
    uint32_t next[16];
    uint32_t code = 0;
    for (int b = 1; b <= 15; ++b) {
        // Example: lengths 2,1,3,3 give first codes 0, 2 and 6, so symbol 1 gets 0, symbol 0 gets
        // 10, and symbols 2 and 3 get 110 and 111.
        code = (code + cnt[b - 1]) << 1;
        next[b] = code;
    }
    for (int i = 0; i < count; ++i) {
        int l = lengths[i];
        if (!l) { codes[i] = 0; continue; }
        uint32_t c = next[l]++, r = 0;
        // Reversed so the first code bit is lowest: 110 becomes 011.
        for (int k = 0; k < l; ++k) r |= ((c >> k) & 1) << (l - 1 - k);
        codes[i] = static_cast<uint16_t>(r);
    }
}

void fixedLengths(uint8_t* litLen, uint8_t* distLen) {
    // With all 288 entries the fixed code fills the code space exactly. The buffers must hold 288
    // and 30 entries.
    for (int i = 0; i < 288; ++i) litLen[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    for (int i = 0; i < 30; ++i) distLen[i] = 5;
}

bool operator==(const BlockHead& a, const BlockHead& b) {
    // Type, final and the stored fields are not compared.
    return a.hlit == b.hlit && a.hdist == b.hdist && a.hclen == b.hclen &&
           memcmp(a.clen, b.clen, sizeof a.clen) == 0 && a.rle == b.rle &&
           memcmp(a.litLen, b.litLen, sizeof a.litLen) == 0 &&
           memcmp(a.distLen, b.distLen, sizeof a.distLen) == 0;
}

}  // namespace recon
