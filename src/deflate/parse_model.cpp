// The parse model: a binary-tree match finder and a minimum-cost parse priced
// with a block's own code lengths, for encoders that parse near-optimally.
//
// The tree holds every earlier position of the last 32 KiB under the hash of
// its first three bytes, ordered by the bytes that follow and with the latest
// position at the root; a search walks from the root towards the current
// bytes, so each longer match it meets is the nearest one of that length.
#include <algorithm>

#include "deflate/internal.h"

namespace recon {

namespace {
constexpr int64_t WSIZE = 32768;
constexpr int64_t SLOTS = 2 * WSIZE;  // tree nodes: twice the window, so no live node shares a slot
constexpr int HASH_BITS = 16;
// The price of a symbol without a code: only taken where nothing else is
// offered, so that a path through such a position stays comparable. A token
// costs at most 2 * NO_CODE + 15, so the cost of a span stays below 2^30.
constexpr uint32_t NO_CODE = 1024;
static_assert(PARSE_SPAN * (2 * NO_CODE + 15) < (int64_t(1) << 30), "span costs fit");
constexpr uint32_t MAX_MATCH = 258;

uint32_t hash3(const uint8_t* b) {
    uint32_t v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16;
    return (v * 2654435761u) >> (32 - HASH_BITS);
}

uint32_t candLength(uint32_t c) { return c >> 16; }
uint32_t candDistance(uint32_t c) { return (c & 0xFFFF) + 1; }
}  // namespace

ParseModel::ParseModel(const ModelParams& p, Window& win)
    : p_(p), win_(win), head_(size_t(1) << HASH_BITS, 0), son_(2 * SLOTS, 0) {}

// Inserts p into the tree; with `keep`, records its matches (lengths clipped
// at the block's end) for the span. avail: the data's end as far as known,
// at least p + MAX_MATCH when the data goes on. Returns the longest length
// met (clipped; 2 when none).
uint32_t ParseModel::find(int64_t p, int64_t avail, bool keep) {
    found_ = p + 1;
    int64_t maxTree = std::min<int64_t>(MAX_MATCH, avail - p);
    if (maxTree < 3) return 2;
    int64_t maxKeep = std::min<int64_t>(maxTree, blockEnd_ - p);
    const uint8_t* here = win_.at(p);
    uint32_t h = hash3(here);
    uint32_t cur = head_[h];
    head_[h] = static_cast<uint32_t>(p + 1);
    size_t slot = static_cast<size_t>(p & (SLOTS - 1)) * 2;
    uint32_t* smaller = &son_[slot];     // where the next node below p's bytes hangs
    uint32_t* larger = &son_[slot + 1];  // and above
    uint32_t lenSmaller = 0, lenLarger = 0, best = 2;
    uint32_t nice = std::min<uint32_t>(p_.nice, static_cast<uint32_t>(maxTree));
    const uint32_t here1 = static_cast<uint32_t>(p + 1);
    for (uint32_t depth = p_.chain;; --depth) {
        int64_t d = static_cast<uint32_t>(here1 - cur);
        if (cur == 0 || d > WSIZE || d <= 0 || depth == 0) {
            *smaller = *larger = 0;
            return best;
        }
        uint32_t* pair = &son_[static_cast<size_t>((p - d) & (SLOTS - 1)) * 2];
        const uint8_t* there = here - d;
        uint32_t len = std::min(lenSmaller, lenLarger);
        while (len < static_cast<uint32_t>(maxTree) && there[len] == here[len]) ++len;
        uint32_t k = std::min<uint32_t>(len, static_cast<uint32_t>(std::max<int64_t>(maxKeep, 0)));
        if (k > best) {
            best = k;
            if (keep) cands_.push_back(k << 16 | static_cast<uint32_t>(d - 1));
        }
        if (len >= nice) {
            *smaller = pair[0];
            *larger = pair[1];
            return best;
        }
        if (there[len] < here[len]) {
            *smaller = cur;
            smaller = &pair[1];
            cur = pair[1];
            lenSmaller = len;
        } else {
            *larger = cur;
            larger = &pair[0];
            cur = pair[0];
            lenLarger = len;
        }
    }
}

void ParseModel::begin(int64_t pos, int64_t blockEnd) {
    lo_ = hi_ = pos;
    blockEnd_ = blockEnd;
    spanToEnd_ = false;
    first_.assign(1, 0);
    cands_.clear();
    cost_.assign(1, 0);
    choice_.clear();
    priced_ = false;
}

void ParseModel::cover(int64_t pos) {
    if (pos >= lo_ && pos < hi_ && (spanToEnd_ || pos < hi_ - PARSE_MARGIN)) return;
    if (pos >= hi_ && spanToEnd_) return;  // at the end: nothing to predict
    // Keep the matches of [pos, hi_) already found, find those of the rest.
    std::vector<uint32_t> keptFirst, keptCands;
    if (pos >= lo_ && pos < hi_) {
        size_t a = static_cast<size_t>(pos - lo_);
        uint32_t base = first_[a];
        for (size_t i = a; i < static_cast<size_t>(hi_ - lo_); ++i) keptFirst.push_back(first_[i] - base);
        keptCands.assign(cands_.begin() + base, cands_.end());
    } else {
        hi_ = pos;
    }
    int64_t want = std::min<int64_t>(std::min(blockEnd_, horizon_), pos + PARSE_SPAN);
    int64_t avail = win_.require(pos, want + MAX_MATCH);
    int64_t end = std::min(want, avail);
    lo_ = pos;
    first_.swap(keptFirst);
    cands_.swap(keptCands);
    first_.resize(static_cast<size_t>(end - lo_) + 1);
    for (int64_t q = hi_; q < end; ++q) {
        first_[static_cast<size_t>(q - lo_)] = static_cast<uint32_t>(cands_.size());
        if (q < found_) continue;  // passed before
        uint32_t best = find(q, avail, q >= skipTo_);
        if (p_.skipAfter && q >= skipTo_ && best >= p_.skipAfter) skipTo_ = q + best;
    }
    hi_ = end;
    first_[static_cast<size_t>(hi_ - lo_)] = static_cast<uint32_t>(cands_.size());
    spanToEnd_ = end == blockEnd_ || end < want;
    if (priced_) reprice();
}

void ParseModel::skip(int64_t pos, int64_t len) {
    for (int64_t q = pos; q < pos + len;) {
        int64_t stop = std::min<int64_t>(pos + len, q + 65536);
        int64_t avail = win_.require(q, stop + MAX_MATCH);
        blockEnd_ = stop;
        for (; q < stop && q < avail; ++q)
            if (q >= found_) find(q, avail, false);
        if (avail <= q) break;
    }
    lo_ = hi_ = pos + len;
    spanToEnd_ = true;
}

void ParseModel::setPrices(const uint8_t* litLen, const uint8_t* distLen) {
    memcpy(litLen_, litLen, LITLEN_CODES);
    memcpy(distLen_, distLen, DIST_CODES);
    priced_ = true;
    reprice();
}

namespace {
// log2(x) in 1/2^frac, x >= 1: its integer part, then the fraction bit by
// bit by squaring, in integers only (the same on every platform).
uint32_t log2Fixed(uint32_t x, int frac) {
    int ip = 31;
    while (!(x >> ip)) --ip;
    uint64_t m = uint64_t(x) << (31 - ip);  // [1, 2) in 31 fraction bits
    uint32_t r = static_cast<uint32_t>(ip);
    for (int k = 0; k < frac; ++k) {
        m = (m * m) >> 31;
        r <<= 1;
        if (m >> 32) {
            r |= 1;
            m >>= 1;
        }
    }
    return r;
}
}  // namespace

void ParseModel::reprice() {
    for (int b = 0; b < 256; ++b) litCost_[b] = litLen_[b] ? litLen_[b] : NO_CODE;
    for (uint32_t len = 3; len <= MAX_MATCH; ++len) {
        int lc = lengthCode(len);
        lenCost_[len] = litLen_[257 + lc] ? litLen_[257 + lc] + LENGTH_EXTRA[lc] : NO_CODE;
    }
    for (int dc = 0; dc < DIST_CODES; ++dc) distCost_[dc] = distLen_[dc] ? distLen_[dc] + DIST_EXTRA[dc] : NO_CODE;
    price();
    if (!p_.countCosts) return;
    // Again with each symbol priced at -log2 of its share of that parse's
    // symbols, in 1/64 bits; a symbol the parse did not use at one bit more
    // than a symbol used once.
    uint32_t lf[LITLEN_CODES] = {}, df[DIST_CODES] = {};
    countPath(lf, df);
    uint32_t lt = 0, dt = 0;
    for (uint32_t v : lf) lt += v;
    for (uint32_t v : df) dt += v;
    constexpr int FRAC = 6;
    uint32_t ll = log2Fixed(lt, FRAC), dl = log2Fixed(std::max(dt, 1u), FRAC);
    auto litPrice = [&](int s) { return lf[s] ? ll - log2Fixed(lf[s], FRAC) : ll + (1u << FRAC); };
    auto distPrice = [&](int s) { return df[s] ? dl - log2Fixed(df[s], FRAC) : dl + (1u << FRAC); };
    for (int b = 0; b < 256; ++b) litCost_[b] = litPrice(b);
    for (uint32_t len = 3; len <= MAX_MATCH; ++len) {
        int lc = lengthCode(len);
        lenCost_[len] = litPrice(257 + lc) + (uint32_t(LENGTH_EXTRA[lc]) << FRAC);
    }
    for (int dc = 0; dc < DIST_CODES; ++dc) distCost_[dc] = distPrice(dc) + (uint32_t(DIST_EXTRA[dc]) << FRAC);
    price();
}

void ParseModel::countPath(uint32_t* litCount, uint32_t* distCount) const {
    memset(litCount, 0, LITLEN_CODES * sizeof *litCount);
    memset(distCount, 0, DIST_CODES * sizeof *distCount);
    size_t n = static_cast<size_t>(hi_ - lo_);
    for (size_t i = 0; i < n;) {
        uint32_t t = choice_[i];
        if (isMatch(t)) {
            litCount[257 + lengthCode(tokenLength(t))]++;
            distCount[distanceCode(tokenDistance(t))]++;
        } else {
            litCount[t]++;
        }
        i += tokenLength(t);
    }
    litCount[256] = 1;
}

uint32_t ParseModel::total(size_t i, uint32_t len, uint32_t dcost) const {
    return lenCost_[len] + dcost + cost_[i + len];
}

namespace {
// The least a[j] + b[j] over j < n (n >= 1), and in *first the first j with
// it (with `last`, the last).
uint32_t leastOf(const uint32_t* a, const uint32_t* b, uint32_t n, bool last, uint32_t* first) {
    uint32_t m0 = UINT32_MAX, m1 = UINT32_MAX, m2 = UINT32_MAX, m3 = UINT32_MAX, j = 0;
    for (; j + 4 <= n; j += 4) {
        m0 = std::min(m0, a[j] + b[j]);
        m1 = std::min(m1, a[j + 1] + b[j + 1]);
        m2 = std::min(m2, a[j + 2] + b[j + 2]);
        m3 = std::min(m3, a[j + 3] + b[j + 3]);
    }
    for (; j < n; ++j) m0 = std::min(m0, a[j] + b[j]);
    uint32_t m = std::min(std::min(m0, m1), std::min(m2, m3));
    if (last) {
        j = n - 1;
        while (a[j] + b[j] != m) --j;
    } else {
        j = 0;
        while (a[j] + b[j] != m) ++j;
    }
    *first = j;
    return m;
}
}  // namespace

// The backward pass: cost_[i] the cheapest way from lo_ + i to the span's end,
// choice_[i] its first token (the first cheapest in the option order).
void ParseModel::price() {
    size_t n = static_cast<size_t>(hi_ - lo_);
    cost_.assign(n + 1, 0);
    choice_.assign(n, 0);
    const bool longer = p_.longerOnTies;
    for (size_t i = n; i-- > 0;) {
        uint8_t b = win_.byte(lo_ + static_cast<int64_t>(i));
        uint32_t best = litCost_[b] + cost_[i + 1], choice = b;
        uint32_t bestMatch = UINT32_MAX, matchChoice = 0;
        uint32_t len = 3, room = static_cast<uint32_t>(std::min<size_t>(n - i, MAX_MATCH));
        const uint32_t* after = &cost_[i];
        for (uint32_t k = first_[i]; k < first_[i + 1]; ++k) {
            uint32_t top = std::min(candLength(cands_[k]), room), dist = candDistance(cands_[k]);
            if (len > top) continue;
            // The first (or last) length of the range with the least cost decides for it.
            uint32_t at = 0, least = leastOf(lenCost_ + len, after + len, top - len + 1, longer, &at);
            at += len;
            len = top + 1;
            uint32_t t = least + distCost_[distanceCode(dist)];
            if (longer ? t <= bestMatch : t < bestMatch) {
                bestMatch = t;
                matchChoice = makeMatch(at, dist);
            }
        }
        if (bestMatch < best) {  // the literal first among equals
            best = bestMatch;
            choice = matchChoice;
        }
        cost_[i] = best;
        choice_[i] = choice;
    }
}

void ParseModel::lengthsFor(const uint32_t* freq, int count, int maxBits, uint8_t* lengths) const {
    if (p_.sortedHuffman) sortedLengths(freq, count, maxBits, lengths);
    else buildLengths(freq, count, maxBits, lengths);
}

void ParseModel::estimateCounts(const uint8_t* startLit, const uint8_t* startDist, uint32_t* litCount,
                                uint32_t* distCount) {
    uint8_t lit[288] = {}, dist[30];
    memcpy(lit, startLit, LITLEN_CODES);
    memcpy(dist, startDist, DIST_CODES);
    for (int pass = 0; pass < std::max<int>(p_.costPasses, 1); ++pass) {
        if (pass > 0) {
            lengthsFor(litCount, LITLEN_CODES, 15, lit);
            lengthsFor(distCount, DIST_CODES, 15, dist);
        }
        // Symbols without a code price as rare.
        for (int s = 0; s < LITLEN_CODES; ++s) if (!lit[s]) lit[s] = 15;
        for (int s = 0; s < DIST_CODES; ++s) if (!dist[s]) dist[s] = 15;
        setPrices(lit, dist);
        countPath(litCount, distCount);
    }
    priced_ = false;
}

int ParseModel::rankOf(int64_t pos, uint32_t token) const {
    size_t i = static_cast<size_t>(pos - lo_), n = static_cast<size_t>(hi_ - lo_);
    uint8_t b = win_.byte(pos);
    uint32_t litTotal = litCost_[b] + cost_[i + 1];
    // The token's total and place in the option order (literal 0, then lengths).
    uint32_t T = 0, order = 0;
    bool found = false;
    uint32_t room = static_cast<uint32_t>(std::min<size_t>(n - i, MAX_MATCH));
    if (!isMatch(token)) {
        if (token != b) return -1;
        T = litTotal, order = 0, found = true;
    } else {
        uint32_t len = 3;
        for (uint32_t k = first_[i]; k < first_[i + 1] && !found; ++k) {
            uint32_t top = std::min(candLength(cands_[k]), room), dist = candDistance(cands_[k]);
            if (tokenLength(token) >= len && tokenLength(token) <= top) {
                if (tokenDistance(token) != dist) return -1;
                T = total(i, tokenLength(token), distCost_[distanceCode(dist)]);
                order = orderOf(tokenLength(token));
                found = true;
            }
            len = top + 1;
        }
        if (!found) return -1;
    }
    int rank = litTotal < T || (litTotal == T && order > 0) ? 1 : 0;  // the literal comes first among equals
    uint32_t len = 3;
    for (uint32_t k = first_[i]; k < first_[i + 1]; ++k) {
        uint32_t top = std::min(candLength(cands_[k]), room), dist = candDistance(cands_[k]);
        uint32_t dcost = distCost_[distanceCode(dist)];
        for (; len <= top; ++len) {
            uint32_t t = total(i, len, dcost);
            if (t < T || (t == T && orderOf(len) < order)) ++rank;
        }
    }
    return rank;
}

uint32_t ParseModel::optionOfRank(int64_t pos, uint32_t rank, bool* ok) const {
    size_t i = static_cast<size_t>(pos - lo_), n = static_cast<size_t>(hi_ - lo_);
    uint8_t b = win_.byte(pos);
    // (total, order, token), sorted.
    struct Option { uint32_t total, order, token; };
    std::vector<Option> all;
    all.push_back({litCost_[b] + cost_[i + 1], 0, b});
    uint32_t len = 3, room = static_cast<uint32_t>(std::min<size_t>(n - i, MAX_MATCH));
    for (uint32_t k = first_[i]; k < first_[i + 1]; ++k) {
        uint32_t top = std::min(candLength(cands_[k]), room), dist = candDistance(cands_[k]);
        uint32_t dcost = distCost_[distanceCode(dist)];
        for (; len <= top; ++len) all.push_back({total(i, len, dcost), orderOf(len), makeMatch(len, dist)});
    }
    *ok = rank < all.size();
    if (!*ok) return 0;
    auto before = [](const Option& a, const Option& c) {
        return a.total != c.total ? a.total < c.total : a.order < c.order;
    };
    std::nth_element(all.begin(), all.begin() + rank, all.end(), before);
    return all[rank].token;
}

}  // namespace recon
