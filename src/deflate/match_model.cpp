// The model encoder: hash chains over 3-byte hashes, a bounded search for
// the longest match (nearest first among equals) and either greedy parsing
// or lazy evaluation, with the per-setting limits zlib-like encoders use.
#include <algorithm>
#include <cstdio>

#include "deflate/internal.h"

namespace recon {

namespace {
constexpr int64_t WSIZE = 32768;
const uint32_t* crc32cTable() {
    static uint32_t t[256];
    static bool made = false;
    if (!made) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        made = true;
    }
    return t;
}
constexpr int CANDIDATE_WALK = 1024;
// A search goes on along a long chain only with this many candidates left.
constexpr uint32_t SKIP_MIN_CHAIN = 32;
// Settings with shorter chains do not keep the insertion counts.
constexpr uint32_t SKIP_SETTING_CHAIN = 256;
// The long chains: bytes hashed, bits of the hash, offsets weighed.
constexpr uint32_t LONG_HASH_BYTES = 5, LONG_HASH_BITS = 16, SKIP_OFFSETS = 16;
}

std::string describe(const ModelParams& p) {
    char buf[200];
    snprintf(buf, sizeof buf, "%s hash %u chain %u good %u lazy %u nice %u dist %u far %u split %u min %u%s hash-mode %u%s",
             p.lazyMode ? "lazy" : "greedy", p.hashBits, p.chain, p.good, p.lazy, p.nice,
             p.maxDist, p.tooFar, p.split, p.minMatch, p.blockMinMatch ? " by block" : "", p.hashMode,
             p.sameDistance ? " same-distance" : "");
    if (p.farShortest) snprintf(buf + strlen(buf), sizeof buf - strlen(buf), " far-shortest");
    if (p.insertLast) snprintf(buf + strlen(buf), sizeof buf - strlen(buf), " insert-last");
    if (p.shiftNext) snprintf(buf + strlen(buf), sizeof buf - strlen(buf), " shift-next");
    if (p.skipFinder) snprintf(buf + strlen(buf), sizeof buf - strlen(buf), " skip-finder");
    if (p.wordLengths) snprintf(buf + strlen(buf), sizeof buf - strlen(buf), " word-lengths");
    if (p.retract) snprintf(buf + strlen(buf), sizeof buf - strlen(buf), " retract");
    if (p.parse)
        snprintf(buf, sizeof buf, "parse depth %u nice %u cost-passes %u skip-after %u%s%s", p.chain, p.nice,
                 p.costPasses, p.skipAfter, p.countCosts ? " count-costs" : "", p.longerOnTies ? " longer-on-ties" : "");
    if (p.parse && p.pricePrevious) snprintf(buf + strlen(buf), sizeof buf - strlen(buf), " price-previous");
    return buf;
}

Model::Model(const ModelParams& p, Window& win)
    : p_(p), win_(win), head_(size_t(1) << p.hashBits, 0), prev_(WSIZE, 0) {
    shift_ = (p.hashBits + 2u) / 3u;
    mask_ = (1u << p.hashBits) - 1;
    hashLen_ = p.hashMode >= 1 ? 4 : 3;
    if (p.blockMinMatch && hashLen_ == 4) head3_.assign(size_t(1) << 15, 0);
    chainSkip_ = p.lazyMode == 1 && !p.parse && p.chain >= SKIP_SETTING_CHAIN;
    if (chainSkip_) {
        count_.assign(size_t(1) << p.hashBits, 0);
        seq_.assign(WSIZE, 0);
        headLong_.assign(size_t(1) << LONG_HASH_BITS, 0);
        prevLong_.assign(WSIZE, 0);
    }
}

uint32_t Model::crcHashAt(int64_t pos) const {
    const uint8_t* b = win_.at(pos);
    uint32_t c = 0;
    for (int i = 0; i < 4; ++i) c = crc32cTable()[(c ^ b[i]) & 255] ^ (c >> 8);
    return c & mask_;
}

uint32_t Model::hashLongAt(int64_t pos) const {
    // Any function of the bytes serves: the chains only speed up the search.
    const uint8_t* b = win_.at(pos);
    uint32_t lo;
    memcpy(&lo, b, 4);
    uint64_t v = lo;
    for (uint32_t i = 4; i < LONG_HASH_BYTES; ++i) v |= uint64_t(b[i]) << (8 * i);
    return static_cast<uint32_t>((v * 0x9E3779B97F4A7C15ull) >> (64 - LONG_HASH_BITS));
}

void Model::insertUpTo(int64_t end) {
    if (end <= inserted_) return;
    int64_t avail = win_.require(inserted_, end + (chainSkip_ ? LONG_HASH_BYTES : hashLen_) - 1);
    for (int64_t q = inserted_; q < end; ++q) {
        if (chainSkip_ && q > 0 && q + LONG_HASH_BYTES <= avail) {
            uint32_t hl = hashLongAt(q);
            prevLong_[static_cast<size_t>(q & (WSIZE - 1))] = headLong_[hl];
            headLong_[hl] = static_cast<uint32_t>(q + 1);
        }
        if (!head3_.empty() && q + 3 <= avail && q > 0) {
            const uint8_t* b = win_.at(q);
            head3_[((uint32_t(b[0]) << 10) ^ (uint32_t(b[1]) << 5) ^ b[2]) & 0x7FFF] = static_cast<uint32_t>(q + 1);
        }
        if (q + hashLen_ > avail || q == 0) continue;
        uint32_t h = hashAt(q);
        if (journaling_) journal_.emplace_back(h, head_[h]);
        prev_[static_cast<size_t>(q & (WSIZE - 1))] = head_[h];
        head_[h] = static_cast<uint32_t>(q + 1);
        if (chainSkip_) seq_[static_cast<size_t>(q & (WSIZE - 1))] = ++count_[h];
    }
    inserted_ = end;
}

uint32_t Model::matchLength(int64_t pos, uint32_t dist, uint32_t maxLen) {
    const uint8_t* a = win_.at(pos);
    const uint8_t* b = a - dist;
    uint32_t n = 0;
    while (n + 8 <= maxLen) {
        uint64_t x, y;
        memcpy(&x, a + n, 8);
        memcpy(&y, b + n, 8);
        if (x != y) {
            // first differing byte (byte order independent)
            while (a[n] == b[n]) ++n;
            return n;
        }
        n += 8;
    }
    while (n < maxLen && a[n] == b[n]) ++n;
    return n;
}

Model::Found Model::search(int64_t pos, uint32_t prevLen, int64_t limit) {
    int64_t have = win_.require(pos, std::min<int64_t>(limit, pos + (p_.wordLengths ? 264 : 258)));
    int64_t room = have - pos;
    if (room < hashLen_ || room < 3) return {0, 0};
    const uint32_t room32 = static_cast<uint32_t>(room);
    uint32_t maxLen = std::min<uint32_t>(room32, 258);
    insertUpTo(pos);
    uint32_t chain = p_.chain;
    if (prevLen >= p_.good) chain >>= 2;
    if (chain == 0) chain = 1;
    uint32_t nice = std::min<uint32_t>(p_.nice, maxLen);
    uint32_t best = prevLen, bestDist = 0;
    const uint32_t h0 = hashAt(pos);
    uint32_t cur = head_[h0];
    const uint8_t* here = win_.at(pos);
    const uint32_t here1 = static_cast<uint32_t>(pos + 1);
    const uint32_t* prev = prev_.data();
    // A candidate can only be longer than best (at least 2) when its first
    // two bytes and the two bytes ending at offset best agree; no candidate
    // is longer than maxLen. The first candidate may lie at maxDist itself.
    uint32_t limitDist = p_.maxDist + 1u;
    uint32_t lastD = 0;
    if (best >= maxLen) return {0, 0};
    uint16_t start2, end2;
    memcpy(&start2, here, 2);
    memcpy(&end2, here + best - 1, 2);
    // A long walk may go on along the chain of a later position (see
    // skipSearch) once the candidates nearer than that offset are passed.
    const bool canSkip = chainSkip_ && inserted_ == pos;
    const uint32_t budget = chain;
    auto skipOffset = [&]() {
        return canSkip && best + 1 >= LONG_HASH_BYTES ? best + 1 - LONG_HASH_BYTES : UINT32_MAX;
    };
    uint32_t skipAt = skipOffset(), coveredD = 0;
    while (cur) {
        uint32_t d = here1 - cur;
        if (d <= lastD || d >= limitDist) break;
        limitDist = p_.maxDist;
        lastD = d;
        const uint8_t* there = here - d;
        uint16_t a, b;
        memcpy(&a, there + best - 1, 2);
        memcpy(&b, there, 2);
        if (a == end2 && b == start2 && d > coveredD) {
            uint32_t len = foundLength(pos, d, maxLen, room32);
            if (len > best) {
                best = len;
                bestDist = d;
                if (len >= nice || best >= maxLen) break;
                memcpy(&end2, here + best - 1, 2);
                skipAt = skipOffset();
            }
        }
        if (--chain == 0) break;
        if (lastD >= skipAt && chain >= SKIP_MIN_CHAIN) {
            Skip r = skipSearch(pos, h0, budget, chain, maxLen, room32, nice, lastD, best, bestDist, start2, end2);
            if (r.done) break;
            coveredD = r.coveredD;  // the rest along this chain, counting the candidates already seen
            skipAt = UINT32_MAX;
        }
        cur = prev[(here1 - 1 - d) & (WSIZE - 1)];
    }
    if (bestDist == 0 && prevLen < 3 && p_.minMatch == 3 && !head3_.empty()) {
        // The latest position with the same 3-byte hash, for a length-3 match.
        uint32_t c3 = head3_[((uint32_t(here[0]) << 10) ^ (uint32_t(here[1]) << 5) ^ here[2]) & 0x7FFF];
        int64_t d = static_cast<uint32_t>(here1 - c3);
        if (c3 && d > 0 && d <= p_.maxDist) {
            uint32_t len = foundLength(pos, static_cast<uint32_t>(d), maxLen, room32);
            if (len >= 3) return {len, static_cast<uint32_t>(d)};
        }
    }
    if (bestDist == 0 || best < p_.minMatch) return {0, 0};
    return {best, bestDist};
}

Prediction Model::predict(int64_t pos, int64_t limit) {
    Prediction out;
    Found m;
    if (!p_.lazyMode) {
        if (p_.skipFinder) return predictSkipping(pos);
        if (p_.shiftNext) return predictShifted(pos, limit);
        m = searchGreedy(pos, limit);
        lastPos_ = pos;
        lastM_ = m;
        lastNValid_ = false;
        out.searchLen = m.len;
        out.token = m.len >= 3 ? makeMatch(m.len, m.dist) : win_.byte(pos);
        return out;
    }
    if (cachePos_ == pos) {
        m = cache_;
    } else {
        m = search(pos, 2, limit);
        if (m.len == (p_.farShortest ? p_.minMatch : 3u) && p_.tooFar && m.dist > p_.tooFar) m = {0, 0};
    }
    lastPos_ = pos;
    lastM_ = m;
    lastNValid_ = false;
    out.searchLen = m.len;
    if (m.len >= 3 && m.len < p_.lazy && pos + 1 < limit) {
        insertUpTo(pos + 1);
        Found n = search(pos + 1, m.len, limit);
        lastN_ = n;
        lastNValid_ = true;
        if (n.len > m.len) {
            out.token = win_.byte(pos);
            return out;
        }
    }
    win_.require(pos, pos + 1);
    out.token = m.len >= 3 ? makeMatch(m.len, m.dist) : win_.byte(pos);
    return out;
}

void Model::apply(int64_t pos, uint32_t token) {
    uint32_t len = tokenLength(token);
    if (!p_.lazyMode) {
        if (p_.skipFinder) {
            applySkipping(pos, token);
            return;
        }
        if (!(lastPos_ == pos && token == lastToken_)) {
            pendPos_ = -1;
            if (p_.retract && lastPos_ == pos) {
                // Back to the chains as they were before the prediction.
                for (size_t i = journal_.size(); i-- > 0;) head_[journal_[i].first] = journal_[i].second;
                inserted_ = journalFrom_;
            }
        }
        journal_.clear();
        passGreedy(pos, len);
        cachePos_ = -1;
        return;
    }
    if (!isMatch(token) && lastPos_ == pos && lastNValid_ && lastN_.len > lastM_.len) {
        cachePos_ = pos + 1;
        cache_ = lastN_;
    } else {
        cachePos_ = -1;
    }
    insertUpTo(pos + len);
}

void Model::applyStored(int64_t pos, int64_t len) {
    if (!p_.lazyMode) inserted_ = std::max(inserted_, pos);
    insertUpTo(pos + len);
    cachePos_ = -1;
    pendPos_ = -1;
    skipBlock_ = -1;
}

// The rest of a search along the long chain of pos + k, 0 <= k <= best + 1 -
// LONG_HASH_BYTES (of up to SKIP_OFFSETS such offsets, the one whose chain's
// nearest entry lies farthest back). Every position before pos is
// chained, so a candidate c that could still win (longer than best: its
// first best + 1 bytes agree) has c + k on that chain when it lies farther
// back than k, at the same distance; chains
// are in order of distance, so the candidates come in the order of pos's own
// chain. A winner counts only when its place on pos's chain (from the
// insertion counts) is within the budget the walk along pos's chain had; the
// first one beyond it ends the search, as the walk would have ended before
// it. The walk along pos + k's chain is given up after `remaining` / 2
// steps: then every candidate up to the distance reached has been seen.
Model::Skip Model::skipSearch(int64_t pos, uint32_t h0, uint32_t budget, uint32_t remaining, uint32_t maxLen,
                              uint32_t room, uint32_t nice, uint32_t lastD, uint32_t& best, uint32_t& bestDist, uint16_t start2,
                              uint16_t& end2) {
    // Of a few offsets, the one whose long chain starts farthest back.
    const uint32_t kMax = best + 1 - LONG_HASH_BYTES;
    const uint32_t step = kMax > SKIP_OFFSETS ? kMax / SKIP_OFFSETS : 1;
    uint32_t k = 0, farthest = 0, cur = 0;
    for (uint32_t o = kMax;; o -= step) {
        uint32_t c = headLong_[hashLongAt(pos + o)];
        uint32_t dh = c ? static_cast<uint32_t>(pos + o + 1) - c : UINT32_MAX;
        if (dh > farthest) { farthest = dh; k = o; cur = c; }
        if (o < step) break;
    }
    const int64_t pk = pos + k;
    const uint8_t* here = win_.at(pos);
    const uint32_t pk1 = static_cast<uint32_t>(pk + 1);
    const uint32_t* prev = prevLong_.data();
    const uint32_t headCount = count_[h0];
    uint32_t lastK = 0, seen = lastD;
    for (uint32_t steps = remaining / 2; cur; --steps) {
        uint32_t d = pk1 - cur;
        if (d <= lastK) return {false, seen};  // not expected: let the walk along pos's chain go on
        // Candidates lie after the data's first byte: none from here on.
        if (d >= p_.maxDist || d >= pos) return {true, 0};
        lastK = d;
        if (d > lastD) {
            const uint8_t* there = here - d;
            uint16_t a, b;
            memcpy(&a, there + best - 1, 2);
            memcpy(&b, there, 2);
            if (a == end2 && b == start2) {
                uint32_t len = foundLength(pos, d, maxLen, room);
                if (len > best) {
                    uint32_t place = headCount - seq_[static_cast<size_t>((pos - d) & (WSIZE - 1))];
                    if (place >= budget) return {true, 0};
                    best = len;
                    bestDist = d;
                    if (len >= nice || best >= maxLen) return {true, 0};
                    memcpy(&end2, here + best - 1, 2);
                }
            }
            seen = d;
        }
        if (steps == 0) return {false, seen};
        cur = prev[(pk1 - 1 - d) & (WSIZE - 1)];
    }
    return {true, 0};
}

Model::Found Model::searchGreedy(int64_t pos, int64_t limit) {
    Found m = search(pos, 2, limit);
    if (p_.farShortest && m.len == p_.minMatch && p_.tooFar && m.dist > p_.tooFar) m = {0, 0};
    return m;
}

void Model::passGreedy(int64_t pos, uint32_t len) {
    insertUpTo(pos + 1);
    if (len <= p_.lazy) {
        insertUpTo(pos + len);
    } else if (p_.insertLast) {
        inserted_ = std::max<int64_t>(inserted_, pos + len - 1);
        insertUpTo(pos + len);
    } else {
        inserted_ = std::max<int64_t>(inserted_, pos + len);
    }
}

// Greedy parsing that finds the match after each match before taking it.
// When that next match extends backwards over all but at most one byte of
// the current one, the current one shrinks to that byte (a literal) or to
// nothing, and the next match starts there instead. A match found as "next"
// is the token at its position when the prediction before it is taken.
Prediction Model::predictShifted(int64_t pos, int64_t limit) {
    constexpr int ROUNDS = 64;  // a bound on matches that keep swallowing the one before
    journal_.clear();
    journaling_ = p_.retract;
    journalFrom_ = inserted_;
    for (int round = 0;; ++round) {
        Found cur = pendPos_ == pos ? pend_ : searchGreedy(pos, limit);
        pendPos_ = -1;
        uint32_t clen = cur.len >= 3 ? cur.len : 1;
        passGreedy(pos, clen);
        int64_t e = pos + clen;
        Found next = e < limit ? searchGreedy(e, limit) : Found{0, 0};
        if (clen >= 3 && next.len >= 3 && round < ROUNDS) {
            // Bytes before the next match that also precede its source; the
            // source stays inside the window and after the data's first byte.
            uint32_t k = 0;
            while (k < clen && next.len + k < 256 && e - k - next.dist > 1 && 1 + k + next.dist <= 32768 &&
                   win_.byte(e - 1 - k) == win_.byte(e - 1 - k - next.dist))
                ++k;
            if (k > 0 && clen - k <= 1) {
                clen -= k;
                next.len += k;
            }
        }
        if (next.len >= 3) {
            pendPos_ = pos + clen;
            pend_ = next;
        }
        if (clen == 0) continue;
        Prediction out;
        out.searchLen = cur.len;
        out.token = clen >= 3 ? makeMatch(clen, cur.dist) : win_.byte(pos);
        lastPos_ = pos;
        lastToken_ = out.token;
        lastNValid_ = false;
        journaling_ = false;
        return out;
    }
}

int Model::candidateIndex(int64_t pos, uint32_t len, uint32_t dist) {
    if (win_.require(pos, pos + hashLen_) < pos + hashLen_) return -1;
    insertUpTo(pos);
    uint32_t cur = head_[hashAt(pos)];
    const uint32_t here1 = static_cast<uint32_t>(pos + 1);
    int64_t lastD = 0;
    int idx = 0;
    for (int steps = 0; cur && steps < CANDIDATE_WALK; ++steps) {
        int64_t d = static_cast<uint32_t>(here1 - cur), q = pos - d;
        if (d == 0 && steps == 0) {  // pos itself, inserted for a look-ahead
            cur = prev_[static_cast<size_t>(q & (WSIZE - 1))];
            continue;
        }
        if (d <= lastD || d > WSIZE || d > dist) return -1;
        lastD = d;
        if (matchLength(pos, static_cast<uint32_t>(d), len) >= len) {
            if (d == dist) return idx;
            ++idx;
        }
        cur = prev_[static_cast<size_t>(q & (WSIZE - 1))];
    }
    return -1;
}

uint32_t Model::candidateDistance(int64_t pos, uint32_t len, uint32_t idx) {
    if (win_.require(pos, pos + hashLen_) < pos + hashLen_) return 0;
    insertUpTo(pos);
    uint32_t cur = head_[hashAt(pos)];
    const uint32_t here1 = static_cast<uint32_t>(pos + 1);
    int64_t lastD = 0;
    uint32_t i = 0;
    for (int steps = 0; cur && steps < CANDIDATE_WALK; ++steps) {
        int64_t d = static_cast<uint32_t>(here1 - cur), q = pos - d;
        if (d == 0 && steps == 0) {
            cur = prev_[static_cast<size_t>(q & (WSIZE - 1))];
            continue;
        }
        if (d <= lastD || d > WSIZE) return 0;
        lastD = d;
        if (matchLength(pos, static_cast<uint32_t>(d), len) >= len) {
            if (i == idx) return static_cast<uint32_t>(d);
            ++i;
        }
        cur = prev_[static_cast<size_t>(q & (WSIZE - 1))];
    }
    return 0;
}

}  // namespace recon
