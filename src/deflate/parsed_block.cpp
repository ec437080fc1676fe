// A compressed block coded against the parse model: its type, its length in
// bytes, its code lengths (against lengths estimated from a parse priced with
// the previous block's), then its tokens against the minimum-cost parse
// priced with the block's own code lengths, then its final bit.
#include <algorithm>

#include "deflate/internal.h"

namespace recon {

namespace {

constexpr uint32_t BAD = 0xFFFFFFFFu;

int bitLength(uint32_t v) {
    int n = 0;
    while (v >> n) ++n;
    return n;
}

// One token: agreeing with the prediction, else its rank among the options
// at pos, else (not an option) its length and distance.
template <class C>
uint32_t codeParsedToken(C& c, Contexts& x, const ParseModel& pm, Window& win, uint32_t actual,
                         int64_t pos, int64_t room) {
    uint32_t P = pm.predict(pos);
    unsigned pm1 = isMatch(P) ? 1 : 0;
    ++x.tokens;
    if (c.bit(x.same[pm1], actual == P)) return P;
    ++x.misses;
    int rank = C::encoding ? pm.rankOf(pos, actual) : 0;
    if (c.bit(x.pListed[pm1], rank > 0)) {
        // rank >= 1: its bit length (1-9) in a tree, the bits below it raw.
        uint32_t r = static_cast<uint32_t>(rank);
        int n = static_cast<int>(codeTree(c, x.pRank[pm1], 4, static_cast<uint32_t>(bitLength(r))));
        if (n < 1 || n > 9) return BAD;
        r = 1u << (n - 1) | c.raw(n - 1, r & ((1u << (n - 1)) - 1));
        bool ok;
        uint32_t t = pm.optionOfRank(pos, r, &ok);
        return ok && t != P ? t : BAD;
    }
    // A match the finder did not offer.
    uint32_t len = codeTree(c, x.pLenTree, 8, C::encoding ? tokenLength(actual) - 3 : 0) + 3;
    if (len > room) return BAD;
    uint32_t ad = C::encoding ? tokenDistance(actual) : 1;
    uint32_t dc = codeTree(c, x.pDistCode, 5, static_cast<uint32_t>(distanceCode(ad)));
    if (dc >= 30) return BAD;
    uint32_t dist = DIST_BASE[dc] + c.raw(DIST_EXTRA[dc], ad - DIST_BASE[dc]);
    if (dist > pos || dist > 32768) return BAD;
    (void)win;
    return makeMatch(len, dist);
}

// The longest code length of a table (1-15), against the prediction's.
template <class C>
int codeMaxBits(C& c, Prob (*tree)[16], const uint8_t* pred, int n, const uint8_t* actual) {
    int p = *std::max_element(pred, pred + n), a = C::encoding ? *std::max_element(actual, actual + n) : 0;
    return static_cast<int>(codeTree(c, tree[p & 15], 4, static_cast<uint32_t>(a)));
}

}  // namespace

template <class C>
Result codeParsedBlock(C& c, Contexts& x, ParseModel& pm, Window& win, BlockHead& head,
                       std::vector<uint32_t>& tokens, int64_t& pos, int64_t dataEnd,
                       int64_t stopAfter, bool* trialEnd) {
    const bool enc = C::encoding;
    const bool pricePrevious = pm.settings().pricePrevious;
    const Result bad = enc ? Result::BadStream : Result::BadCorrections;
    *trialEnd = false;
    // Type: the context is whether the block before was dynamic.
    unsigned wasDyn = x.prevDynamic ? 1 : 0;
    head.type = c.bit(x.pDyn[wasDyn], enc && head.type == 2) ? 2 : 1;
    // Length: to the data's end, or in bytes.
    int64_t endPos = pos;
    if (enc)
        for (uint32_t t : tokens) endPos += tokenLength(t);
    int64_t blockEnd = INT64_MAX;
    bool toEnd = c.bit(x.pToEnd, enc && endPos == dataEnd);
    if (!toEnd) {
        uint64_t blen = codeNumber(c, x.blockLen, static_cast<uint64_t>(endPos - pos));
        if (blen > (uint64_t(1) << 48)) return Result::BadCorrections;
        blockEnd = pos + static_cast<int64_t>(blen);
    }
    pm.begin(pos, blockEnd);
    pm.cover(pos);
    uint8_t lit[288], dist[30], priceLit[288] = {}, priceDist[30];
    memcpy(priceLit, x.prevLit, LITLEN_CODES);
    memcpy(priceDist, x.prevDist, DIST_CODES);
    for (int s = 0; s < LITLEN_CODES; ++s) if (!priceLit[s]) priceLit[s] = 15;
    for (int s = 0; s < DIST_CODES; ++s) if (!priceDist[s]) priceDist[s] = 15;
    if (head.type == 2) {
        // The prediction: the lengths built from the estimated counts, no
        // longer than each table's longest code, which is coded first.
        BlockHead pred;
        uint32_t lf[LITLEN_CODES], df[DIST_CODES];
        pm.estimateCounts(x.prevLit, x.prevDist, lf, df);
        pm.lengthsFor(lf, LITLEN_CODES, 15, pred.litLen);
        pm.lengthsFor(df, DIST_CODES, 15, pred.distLen);
        int maxLit = codeMaxBits(c, x.pMaxBits[0], pred.litLen, LITLEN_CODES, head.litLen);
        int maxDist = codeMaxBits(c, x.pMaxBits[1], pred.distLen, DIST_CODES, head.distLen);
        if (maxLit < 1 || maxDist < 1) return bad;
        pm.lengthsFor(lf, LITLEN_CODES, maxLit, pred.litLen);
        pm.lengthsFor(df, DIST_CODES, maxDist, pred.distLen);
        if (!codeHeader(c, x, pred, head, true)) return bad;
        memcpy(lit, head.litLen, LITLEN_CODES);
        lit[286] = lit[287] = 0;
        memcpy(dist, head.distLen, DIST_CODES);
        memcpy(x.prevLit, head.litLen, LITLEN_CODES);
        memcpy(x.prevDist, head.distLen, DIST_CODES);
    } else {
        fixedLengths(lit, dist);
    }
    if (pricePrevious) pm.setPrices(priceLit, priceDist);
    else pm.setPrices(lit, dist);

    if (!enc) tokens.clear();
    size_t i = 0;
    uint32_t used[LITLEN_CODES] = {}, usedDist[DIST_CODES] = {};
    for (;;) {
        if (toEnd ? win.atEnd(pos) : pos == blockEnd) break;
        if ((enc && stopAfter >= 0 && pos >= stopAfter) || giveUp(c, x)) {
            *trialEnd = true;
            return Result::Ok;
        }
        if (!toEnd && win.atEnd(pos)) return enc ? Result::DataMismatch : Result::BadCorrections;
        uint32_t actual = 0;
        if (enc) {
            if (i >= tokens.size()) return Result::BadStream;
            actual = tokens[i];
            uint32_t len = tokenLength(actual);
            if (win.require(pos, pos + len) != pos + len) return Result::DataMismatch;
            if (isMatch(actual) ? tokenDistance(actual) > pos ||
                                      memcmp(win.at(pos), win.at(pos - tokenDistance(actual)), len) != 0
                                : win.byte(pos) != actual)
                return Result::DataMismatch;
        }
        pm.cover(pos);
        int64_t room = std::min<int64_t>(win.require(pos, pos + 258), blockEnd) - pos;
        uint32_t t = codeParsedToken(c, x, pm, win, actual, pos, room);
        if (t == BAD || tokenLength(t) > room || (enc && t != actual)) return bad;
        if (!enc) {
            if (tokens.size() >= BLOCK_TOKEN_LIMIT || c.failed()) return Result::BadCorrections;
            tokens.push_back(t);
        }
        if (isMatch(t)) {
            used[257 + lengthCode(tokenLength(t))]++;
            usedDist[distanceCode(tokenDistance(t))]++;
        } else {
            used[t]++;
        }
        pos += tokenLength(t);
        ++i;
    }
    if (enc && i != tokens.size()) return Result::BadStream;
    // Every symbol the tokens use has a code.
    for (int s = 0; s < LITLEN_CODES; ++s)
        if (used[s] && !lit[s]) return bad;
    for (int s = 0; s < DIST_CODES; ++s)
        if (usedDist[s] && !dist[s]) return bad;
    head.final = c.bit(x.final[win.atEnd(pos) ? 1 : 0], head.final);
    x.prevDynamic = head.type == 2;
    (void)dataEnd;
    return Result::Ok;
}

template Result codeParsedBlock<RangeEncoder>(RangeEncoder&, Contexts&, ParseModel&, Window&, BlockHead&,
                                              std::vector<uint32_t>&, int64_t&, int64_t, int64_t, bool*);
template Result codeParsedBlock<RangeDecoder>(RangeDecoder&, Contexts&, ParseModel&, Window&, BlockHead&,
                                              std::vector<uint32_t>&, int64_t&, int64_t, int64_t, bool*);

}  // namespace recon
