// The match finder of Go's fastest level, as its output shows it: the data
// goes in blocks of 65535 bytes. A table holds, for each hash of 4 bytes,
// the latest position looked up with it. From the start of a block, and
// after each run of literals begins, positions are looked up one after the
// other, then, from the 32nd lookup of the run on, ever further apart (the
// step is skip / 32, skip growing by each step from 32). A lookup whose
// candidate lies at most 32768 back and starts with the same 4 bytes gives a
// match, extended as far as it goes (at most 258 bytes, within the block).
// After a match, the position before its end is entered and its end looked
// up at once; a miss there starts a new run of lookups one byte later. No
// lookup comes within the last 15 bytes of a block (nor one whose next
// lookup would), and a block under 17 bytes is literals only.
#include <algorithm>

#include "deflate/internal.h"

namespace recon {

namespace {
constexpr int64_t SKIP_BLOCK = 65535, SKIP_MARGIN = 15;
constexpr int SKIP_TABLE_BITS = 14;
constexpr int64_t SKIP_MAX_DIST = 32768;

inline uint32_t load32(const uint8_t* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
inline uint32_t skipHash(uint32_t v) { return (v * 0x1e35a7bdu) >> (32 - SKIP_TABLE_BITS); }
}  // namespace

Prediction Model::predictSkipping(int64_t pos) {
    if (skipTable_.empty()) skipTable_.assign(size_t(1) << SKIP_TABLE_BITS, 0);
    int64_t b0 = pos / SKIP_BLOCK * SKIP_BLOCK;
    int64_t b1 = win_.require(pos, b0 + SKIP_BLOCK);
    if (skipBlock_ != b0 / SKIP_BLOCK) {  // a new block: its lookups start at its first byte
        skipBlock_ = b0 / SKIP_BLOCK;
        lookupPos_ = std::max(b0, pos);
        skip_ = 32;
        afterMatch_ = false;
    }
    Prediction out;
    lastPos_ = pos;
    skipNext_ = lookupPos_;
    skipNextSkip_ = skip_;
    out.token = win_.byte(pos);
    lastToken_ = out.token;
    const int64_t sLimit = b1 - SKIP_MARGIN;
    if (b1 - b0 < SKIP_MARGIN + 2 || pos != lookupPos_) return out;
    int64_t cand = -1;
    if (afterMatch_) {
        if (pos >= sLimit) return out;
        skipTable_[skipHash(load32(win_.at(pos - 1)))] = pos;  // pos - 1, plus one
        uint32_t h = skipHash(load32(win_.at(pos)));
        cand = skipTable_[h] - 1;
        skipTable_[h] = pos + 1;
        skipNext_ = pos + 1;  // a miss: a new run of lookups from the next byte
        skipNextSkip_ = 32;
    } else {
        uint32_t step = skip_ >> 5;
        if (pos + step > sLimit) return out;
        uint32_t h = skipHash(load32(win_.at(pos)));
        cand = skipTable_[h] - 1;
        skipTable_[h] = pos + 1;
        skipNext_ = pos + step;
        skipNextSkip_ = skip_ + step;
    }
    if (cand < 0 || pos - cand > SKIP_MAX_DIST || pos - cand <= 0 ||
        load32(win_.at(pos)) != load32(win_.at(cand)))
        return out;
    uint32_t maxLen = static_cast<uint32_t>(std::min<int64_t>(258, b1 - pos));
    uint32_t len = matchLength(pos, static_cast<uint32_t>(pos - cand), maxLen);
    out.token = makeMatch(len, static_cast<uint32_t>(pos - cand));
    out.searchLen = len;
    lastToken_ = out.token;
    return out;
}

void Model::applySkipping(int64_t pos, uint32_t token) {
    if (isMatch(token)) {  // whatever was predicted: the end of a match is checked at once
        lookupPos_ = pos + tokenLength(token);
        afterMatch_ = true;
        skip_ = 32;
    } else if (lastPos_ == pos && pos == lookupPos_) {
        // A literal where a lookup was made: the run of lookups goes on.
        lookupPos_ = skipNext_;
        skip_ = skipNextSkip_;
        afterMatch_ = false;
    } else if (pos >= lookupPos_) {
        lookupPos_ = pos + 1;
        afterMatch_ = false;
    }
    cachePos_ = -1;
}

}  // namespace recon
