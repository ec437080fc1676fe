// The correction record for one raw deflate stream, coded the same way in
// both directions: the maker passes what the published stream holds, the
// rebuild receives it. Each decision is coded against the model's prediction
// with adaptive probabilities, so predicted decisions cost almost nothing.
#include <algorithm>
#include <memory>

#include "deflate/internal.h"

namespace recon {


namespace {
// A probability of 1/16 for a 1 (agree: 0 is the usual answer) or a 0 (agree: 1).
void expect(Prob& p, unsigned usual) { p.p = usual ? 4096 : 61440; }
}  // namespace

// Returns a heap Contexts that the caller frees with deleteContexts. The previous tables start as
// the fixed Huffman lengths. Without `compact`, every probability keeps whatever the Contexts
// constructor gives it. With `compact`, selected contexts are skewed so the usual answer costs
// little; stored[0] is left unchanged.
Contexts* newContexts(bool compact) {
    Contexts* x = new Contexts();
    uint8_t fl[288], fd[30];
    fixedLengths(fl, fd);
    memcpy(x->prevLit, fl, LITLEN_CODES);
    memcpy(x->prevDist, fd, DIST_CODES);
    if (compact) {
        expect(x->stored[1], 0);  // after a stored block, either is as likely
        expect(x->stored[2], 0);
        for (Prob& p : x->same) expect(p, 1);
        for (Prob& p : x->lenSame) expect(p, 1);
        expect(x->storedZero, 0);
        expect(x->padZero, 1);
        expect(x->final[0], 0);
        expect(x->final[1], 1);
        expect(x->dyn[0], 0);
        expect(x->dyn[1], 1);
        expect(x->minSame, 1);
        for (Prob* p : {&x->lensSame, &x->hlitSame, &x->hdistSame, &x->rleZlib, &x->clenSame,
                        &x->hclenSame, &x->trailZero})
            expect(*p, 1);
        expect(x->pDyn[0], 0);
        expect(x->pDyn[1], 1);
        expect(x->pToEnd, 0);
        for (auto& t : x->pLenSame)
            for (auto& l : t)
                for (Prob& p : l) expect(p, 1);
    }
    return x;
}
// Frees a Contexts made by newContexts.
void deleteContexts(Contexts* c) { delete c; }

namespace {

// The value codeToken returns for a token that cannot be valid. Callers turn it into BadStream
// when encoding and BadCorrections when decoding.
constexpr uint32_t BAD = 0xFFFFFFFFu;
// More consecutive blocks than this that cover no data end the stream with an error. This bounds
// the rebuild's work on a record that codes empty blocks forever.
constexpr int EMPTY_BLOCK_RUN = 4096;

// Codes one token against the prediction, as a chain of decisions. First it codes a hit on the
// predicted token, whose context is whether the prediction is a match. Next, when a match was
// predicted, it codes literal versus match. Then it may code a shorter match at the predicted
// distance, then the length, then the distance. When decoding, `actual` is 0 and every decision
// comes from c.bit or codeTree. The result is the token, or BAD.
template <class C>
uint32_t codeToken(C& c, Contexts& x, Model& model, Window& win, const Prediction& pr,
                   uint32_t actual, int64_t pos, int64_t limit, bool sameDistance) {
    uint32_t P = pr.token;
    unsigned pm = isMatch(P) ? 1 : 0;
    ++x.tokens;
    if (c.bit(x.same[pm], actual == P)) return P;
    ++x.misses;
    // A literal needs no value coded, because it is the data byte at pos.
    if (pm && c.bit(x.isLit, !isMatch(actual))) return win.byte(pos);
    if (pm && sameDistance) {
        // A shorter match at the predicted distance.
        uint32_t pl = tokenLength(P);
        // Only the encoder can compute this; the decoder takes it from the coded bit.
        bool sd = C::encoding && tokenDistance(actual) == tokenDistance(P) && tokenLength(actual) < pl;
        if (c.bit(x.distSame, sd)) {
            // The shortfall is coded, not the length. For example, predicted 10 and actual 7 code
            // d = 3, giving makeMatch(7, distance).
            uint32_t d = codeTree(c, x.lenShorter, 8, sd ? pl - tokenLength(actual) : 0);
            // A shortfall of 0 is not shorter, and a remainder under 3 is no deflate match. With
            // pl = 10, any d above 7 is rejected.
            if (d == 0 || d + 3 > pl) return BAD;
            return makeMatch(pl - d, tokenDistance(P));
        }
    }
    // The reference length is the predicted match length, or the model's search length when at
    // least 3. When it is 0, no same-length bit is coded.
    uint32_t ref = pm ? tokenLength(P) : (pr.searchLen >= 3 ? pr.searchLen : 0);
    uint32_t len;
    if (ref && c.bit(x.lenSame[pm], tokenLength(actual) == ref)) len = ref;
    else len = codeTree(c, x.lenTree, 8, tokenLength(actual) - 3) + 3;
    // Room is the data actually available up to 258 bytes ahead, further capped by the block's end
    // when the block length is coded.
    int64_t room = std::min<int64_t>(win.require(pos, pos + 258), limit) - pos;
    if (len > room) return BAD;
    int idx = -1;
    if (C::encoding) idx = model.candidateIndex(pos, len, tokenDistance(actual));
    // Values 0..30 pick the model's candidate distance of that index. 31 escapes to an explicit
    // distance code, used when the actual distance is not among the first 31 candidates.
    uint32_t v = codeTree(c, x.distIdx, 5, idx >= 0 && idx < 31 ? static_cast<uint32_t>(idx) : 31);
    uint32_t dist;
    if (v < 31) {
        dist = model.candidateDistance(pos, len, v);
        if (dist == 0) return BAD;
    } else {
        // The decoder passes 1 only to fill the arguments; codeTree and c.raw return the decoded
        // values.
        uint32_t ad = C::encoding ? tokenDistance(actual) : 1;
        uint32_t dc = codeTree(c, x.distCode, 5, static_cast<uint32_t>(distanceCode(ad)));
        if (dc >= 30) return BAD;
        // As in RFC 1951, distance = base of the code plus its extra bits. For example, code 4
        // (base 5, 1 extra bit) yields 5 or 6.
        dist = DIST_BASE[dc] + c.raw(DIST_EXTRA[dc], ad - DIST_BASE[dc]);
        // A distance reaching before the start of the data cannot be valid.
        if (dist > pos) return BAD;
    }
    return makeMatch(len, dist);
}

// Index of the last nonzero length, or -1 when all are zero.
int lastNonZero(const uint8_t* a, int n) {
    for (int i = n - 1; i >= 0; --i)
        if (a[i]) return i;
    return -1;
}

// Drops trailing zero code-length lengths in transmission order, but never goes below the minimum
// of 4. For example, if the last nonzero entry in CLEN_ORDER is at index 9, the count is 10.
int predictedHclen(const uint8_t* clen) {
    int k = CLEN_CODES - 1;
    while (k >= 4 && clen[CLEN_ORDER[k]] == 0) --k;
    return std::max(4, k + 1);
}

// Each RLE entry holds its symbol in the low 5 bits and its extra value above them. Only the
// symbols are counted.
void rleFreq(const std::vector<uint16_t>& rle, uint32_t* freq) {
    for (int i = 0; i < CLEN_CODES; ++i) freq[i] = 0;
    for (uint16_t e : rle) freq[e & 31]++;
}

}  // namespace

// Codes a dynamic block header against the predicted `pred` in order: code lengths, HLIT and
// HDIST, the run-length sequence, the code-length code, and HCLEN. Each part is first tried as
// "same as predicted". It returns false for any header deflate cannot transmit, so the decoder
// rejects a bad record there.
template <class C>
bool codeHeader(C& c, Contexts& x, const BlockHead& pred, BlockHead& h, bool parsed) {
    bool enc = C::encoding;
    bool lensSame = enc && memcmp(h.litLen, pred.litLen, LITLEN_CODES) == 0 &&
                    memcmp(h.distLen, pred.distLen, DIST_CODES) == 0;
    // Header misses are counted only by the encoder.
    if (enc && !(h == pred)) ++x.headerMisses;
    if (parsed) {
        // Each length: the predicted one, or its value; the context is the
        // predicted length and whether the length before departed.
        unsigned departed = 0;
        for (int t = 0; t < 2; ++t) {
            uint8_t* len = t ? h.distLen : h.litLen;
            const uint8_t* p = t ? pred.distLen : pred.litLen;
            for (int i = 0, n = t ? DIST_CODES : LITLEN_CODES; i < n; ++i) {
                // The mask keeps the context index within 0..15.
                unsigned pl = p[i] & 15;
                if (c.bit(x.pLenSame[t][pl][departed], len[i] == pl)) len[i] = static_cast<uint8_t>(pl);
                else len[i] = static_cast<uint8_t>(codeTree(c, x.pLenValue[t][pl], 4, len[i]));
                departed = len[i] != pl;
            }
        }
    } else if (c.bit(x.lensSame, lensSame)) {
        memcpy(h.litLen, pred.litLen, LITLEN_CODES);
        memcpy(h.distLen, pred.distLen, DIST_CODES);
    } else {
        for (int i = 0; i < LITLEN_CODES; ++i)
            h.litLen[i] = static_cast<uint8_t>(codeTree(c, x.litDelta[pred.litLen[i]], 4, h.litLen[i]));
        for (int i = 0; i < DIST_CODES; ++i)
            h.distLen[i] = static_cast<uint8_t>(codeTree(c, x.distDelta[pred.distLen[i]], 4, h.distLen[i]));
    }
    // The end-of-block symbol must have a code, and both tables must pass lengthsValid.
    if (h.litLen[256] == 0 || !lengthsValid(h.litLen, LITLEN_CODES) || !lengthsValid(h.distLen, DIST_CODES))
        return false;
    // The smallest counts deflate allows. For example, if the last literal/length code used is
    // 285, then hlit is 286.
    int hlit = std::max(257, lastNonZero(h.litLen, LITLEN_CODES) + 1);
    int hdist = std::max(1, lastNonZero(h.distLen, DIST_CODES) + 1);
    if (c.bit(x.hlitSame, h.hlit == hlit)) h.hlit = hlit;
    else h.hlit = static_cast<int>(codeTree(c, x.hlitTree, 5, static_cast<uint32_t>(h.hlit - 257))) + 257;
    if (c.bit(x.hdistSame, h.hdist == hdist)) h.hdist = hdist;
    else h.hdist = static_cast<int>(codeTree(c, x.hdistTree, 5, static_cast<uint32_t>(h.hdist - 1))) + 1;
    if (h.hlit < hlit || h.hlit > LITLEN_CODES || h.hdist < hdist || h.hdist > DIST_CODES) return false;

    int total = h.hlit + h.hdist;
    uint8_t all[LITLEN_CODES + DIST_CODES];
    memcpy(all, h.litLen, static_cast<size_t>(h.hlit));
    memcpy(all + h.hlit, h.distLen, static_cast<size_t>(h.hdist));
    // Two standard encodings are candidates: `zl` run-length codes each table separately, while
    // `joined` codes the concatenation so runs may cross from the literal table into the distance
    // table.
    std::vector<uint16_t> zl, joined;
    appendRle(h.litLen, h.hlit, zl);
    appendRle(h.distLen, h.hdist, zl);
    appendRle(all, total, joined);
    if (c.bit(x.rleZlib, h.rle == zl)) {
        h.rle = zl;
    } else if (c.bit(x.rleJoined, h.rle == joined)) {
        h.rle = joined;
    } else {
        // Extra bits of symbols 16, 17 and 18.
        static const int EXTRA[3] = {2, 3, 7};
        std::vector<uint16_t> in;
        // The encoder moves the transmitted sequence into `in` so h.rle is rebuilt from the coded
        // symbols in both directions.
        if (enc) in.swap(h.rle);
        h.rle.clear();
        int n = 0;
        for (size_t i = 0; n < total; ++i) {
            uint16_t e = enc ? in[i] : 0;
            uint32_t sym = codeTree(c, x.rleSym, 5, e & 31u);
            if (sym > 18) return false;
            uint32_t extra = sym >= 16 ? c.raw(EXTRA[sym - 16], e >> 5) : 0;
            // A 16 repeats 3..6 times, a 17 covers 3..10 zeros, and an 18 covers 11..138 zeros.
            n += sym < 16 ? 1 : sym == 16 ? 3 + static_cast<int>(extra)
                              : sym == 17 ? 3 + static_cast<int>(extra) : 11 + static_cast<int>(extra);
            h.rle.push_back(static_cast<uint16_t>(sym | extra << 5));
            // Stops a decoder whose input has run out from looping over garbage.
            if (c.failed()) return false;
        }
        uint8_t check[LITLEN_CODES + DIST_CODES];
        // An explicit sequence is accepted only if it expands exactly to the transmitted lengths.
        if (!expandRle(h.rle, total, check) || memcmp(check, all, static_cast<size_t>(total)) != 0)
            return false;
    }
    uint32_t f[CLEN_CODES];
    rleFreq(h.rle, f);
    uint8_t pc[CLEN_CODES];
    // The predicted code-length code is built from the frequencies of the RLE symbols, limited to
    // 7 bits.
    if (parsed) sortedLengths(f, CLEN_CODES, 7, pc);
    else buildLengths(f, CLEN_CODES, 7, pc);
    if (c.bit(x.clenSame, memcmp(pc, h.clen, CLEN_CODES) == 0)) {
        memcpy(h.clen, pc, CLEN_CODES);
    } else {
        for (int i = 0; i < CLEN_CODES; ++i)
            h.clen[i] = static_cast<uint8_t>(codeTree(c, x.clenTree[pc[i]], 3, h.clen[i]));
    }
    if (!lengthsValid(h.clen, CLEN_CODES)) return false;
    // Every symbol used in the sequence must have a code.
    for (int i = 0; i < CLEN_CODES; ++i)
        if (f[i] && !h.clen[i]) return false;
    int hclen = predictedHclen(h.clen);
    if (c.bit(x.hclenSame, h.hclen == hclen)) h.hclen = hclen;
    else h.hclen = static_cast<int>(c.raw(4, static_cast<uint32_t>(h.hclen - 4))) + 4;
    if (h.hclen < hclen) return false;
    return true;
}

template bool codeHeader<RangeEncoder>(RangeEncoder&, Contexts&, const BlockHead&, BlockHead&, bool);
template bool codeHeader<RangeDecoder>(RangeDecoder&, Contexts&, const BlockHead&, BlockHead&, bool);

namespace {

// Adds the per-stream counters into `stats`, if given, then zeroes them even without `stats`, so a
// later report adds only new counts.
void report(MakeStats* stats, Contexts& x, int64_t pos) {
    if (stats) {
        stats->blocks += x.blocks;
        stats->tokens += x.tokens;
        stats->tokenMisses += x.misses;
        stats->headerMisses += x.headerMisses;
        stats->splitMisses += x.splitMisses;
        stats->dataBytes += static_cast<uint64_t>(pos);
        stats->abandoned = stats->abandoned || x.abandoned;
    }
    x.blocks = x.tokens = x.misses = x.headerMisses = x.splitMisses = 0;
}

}  // namespace

// Fills `h` with the minimal header built from its code lengths and returns its size in bits.
uint64_t headerFor(BlockHead& h) {
    h.hlit = std::max(257, lastNonZero(h.litLen, LITLEN_CODES) + 1);
    h.hdist = std::max(1, lastNonZero(h.distLen, DIST_CODES) + 1);
    h.rle.clear();
    appendRle(h.litLen, h.hlit, h.rle);
    appendRle(h.distLen, h.hdist, h.rle);
    uint32_t f[CLEN_CODES];
    rleFreq(h.rle, f);
    buildLengths(f, CLEN_CODES, 7, h.clen);
    h.hclen = predictedHclen(h.clen);
    // The 14 bits are the 5 + 5 + 4 bits of HLIT, HDIST and HCLEN; each transmitted code-length
    // length takes 3 bits.
    uint64_t bits = 14 + 3 * static_cast<uint64_t>(h.hclen);
    static const int EXTRA[3] = {2, 3, 7};
    for (uint16_t e : h.rle) bits += h.clen[e & 31] + ((e & 31) >= 16 ? EXTRA[(e & 31) - 16] : 0);
    return bits;
}

// Processes one block per loop pass. The encoder reads each block from `dec`. Both directions code
// the block type against the previous type, then either a stored block, a parsed-model block or a
// token block, and the decoder writes each block to `out`. After the final block the trailing pad
// bits are coded. A non-negative `stopAfter`, or giveUp, ends a trial early with Ok after
// reporting.
template <class C>
Result codeStream(C& c, Contexts& x, const ModelParams& prm, Window& win, Decoder* dec,
                  BitWriter* out, int64_t dataEnd, int64_t stopAfter, MakeStats* stats) {
    const bool enc = C::encoding;
    std::unique_ptr<Model> zmodel;
    std::unique_ptr<ParseModel> pmodel;
    if (prm.parse) {
        pmodel = std::make_unique<ParseModel>(prm, win);
        if (stopAfter >= 0) pmodel->setHorizon(stopAfter + 2 * PARSE_MARGIN);
    }
    else zmodel = std::make_unique<Model>(prm, win);
    int64_t pos = 0;
    // The first block's type decision uses the context of a dynamic predecessor.
    unsigned prevType = 2, prevCount = 1;
    uint32_t prevStored = 65535;
    int emptyRun = 0;
    uint32_t blockMin = prm.minMatch;
    BlockHead head;
    std::vector<uint32_t> tokens;
    std::vector<uint8_t> bytes;
    for (;;) {
        // Bit position of the block's start, from which the stored block's padding is derived.
        uint64_t startBits = enc ? dec->bitPosition() : out->bitPosition();
        if (enc) {
            Result r = dec->readBlock(head, tokens, BLOCK_TOKEN_LIMIT, pos);
            if (r != Result::Ok) return r;
        }
        ++x.blocks;
        if (c.bit(x.stored[prevType], enc && head.type == 0)) {
            head.type = 0;
            uint32_t len = head.storedLength;
            if (c.bit(x.storedZero, len == 0)) len = 0;
            else if (c.bit(x.storedSame, len == prevStored)) len = prevStored;
            else len = c.raw(16, len);
            head.storedLength = len;
            // These are the bits after the 3 header bits up to a byte boundary. For example,
            // startBits = 10 gives (10 + 3) % 8 = 5, so 3 pad bits.
            int pad = static_cast<int>((8 - (startBits + 3) % 8) % 8);
            if (c.bit(x.padZero, head.padValue == 0)) head.padValue = 0;
            else head.padValue = c.raw(pad, head.padValue);
            int64_t end = pos + len;
            // Asks for one byte beyond the block's end: got == end means the data ends here, which
            // chooses the final-bit context.
            int64_t got = win.require(pos, end + 1);
            if (got < end) return enc ? Result::DataMismatch : Result::BadCorrections;
            head.final = c.bit(x.final[got == end ? 1 : 0], head.final);
            if (enc) {
                bytes.resize(len);
                if (!dec->storedBytes(bytes.data(), len)) return Result::BadStream;
                if (len && memcmp(bytes.data(), win.at(pos), len) != 0) return Result::DataMismatch;
            } else if (!writeBlock(*out, head, tokens, win, pos)) {
                return Result::IoError;
            }
            if (pmodel) pmodel->skip(pos, len);
            else zmodel->applyStored(pos, len);
            pos = end;
            prevStored = len;
            prevType = 0;
            // An empty block increments the run; any other block resets it to 0, and the
            // comparison is then false.
            if (len == 0 ? ++emptyRun > EMPTY_BLOCK_RUN : (emptyRun = 0) != 0)
                return enc ? Result::TooLarge : Result::BadCorrections;
        } else if (pmodel) {
            bool trialEnd;
            Result r = codeParsedBlock(c, x, *pmodel, win, head, tokens, pos, dataEnd, stopAfter, &trialEnd);
            if (r != Result::Ok) return r;
            if (trialEnd) {
                report(stats, x, pos);
                return Result::Ok;
            }
            if (!enc && !writeBlock(*out, head, tokens, win, pos)) return Result::IoError;
            prevType = static_cast<unsigned>(head.type);
            if (tokens.empty() ? ++emptyRun > EMPTY_BLOCK_RUN : (emptyRun = 0) != 0)
                return enc ? Result::TooLarge : Result::BadCorrections;
        } else {
            Model& model = *zmodel;
            int64_t endPos = pos;
            unsigned cm = 0;
            if (enc) {
                for (uint32_t t : tokens) endPos += tokenLength(t);
                size_t n = tokens.size();
                // Count mode: the block ends after exactly prm.split tokens, or after fewer when
                // it reaches the end of the data. In any other case the block's byte length is
                // coded.
                cm = n == prm.split || (n < prm.split && endPos == dataEnd);
            }
            cm = c.bit(x.countMode[prevCount], cm);
            if (!cm) ++x.splitMisses;
            if (prm.blockMinMatch) {
                uint32_t mm = blockMin;
                if (enc) {
                    // 259 marks a block with no match. Otherwise the shortest match, capped at 6,
                    // becomes the block's minimum.
                    uint32_t shortest = 259;
                    for (uint32_t t : tokens)
                        if (isMatch(t)) shortest = std::min(shortest, tokenLength(t));
                    if (shortest <= 258) mm = std::min<uint32_t>(shortest, 6);
                }
                // A changed minimum is coded as 3..6 in a 2-bit tree.
                if (!c.bit(x.minSame, mm == blockMin)) mm = codeTree(c, x.minTree, 2, mm - 3) + 3;
                blockMin = mm;
                model.setMinMatch(static_cast<uint8_t>(mm));
            }
            int64_t limit = INT64_MAX;
            if (!cm) {
                uint64_t blen = codeNumber(c, x.blockLen, static_cast<uint64_t>(endPos - pos));
                // Bounds a byte length read from a record.
                if (blen > (uint64_t(1) << 48)) return Result::BadCorrections;
                endPos = pos + static_cast<int64_t>(blen);
                limit = endPos;
            }
            if (!enc) tokens.clear();
            size_t i = 0;
            for (;;) {
                if (cm ? (i == prm.split || win.atEnd(pos)) : pos == endPos) break;
                if ((enc && stopAfter >= 0 && pos >= stopAfter) || giveUp(c, x)) {  // a trial ends inside a block
                    report(stats, x, pos);
                    return Result::Ok;
                }
                // In length mode, the data must not end before the coded end.
                if (!cm && win.atEnd(pos)) return enc ? Result::DataMismatch : Result::BadCorrections;
                uint32_t actual = 0;
                if (enc) {
                    if (i >= tokens.size()) return Result::BadStream;
                    actual = tokens[i];
                    uint32_t len = tokenLength(actual);
                    // The encoder checks that each token reproduces the data before coding it.
                    if (win.require(pos, pos + len) != pos + len) return Result::DataMismatch;
                    if (isMatch(actual) ? model.matchLength(pos, tokenDistance(actual), len) != len
                                        : win.byte(pos) != actual)
                        return Result::DataMismatch;
                }
                Prediction pr = model.predict(pos, limit);
                uint32_t t = codeToken(c, x, model, win, pr, actual, pos, limit, prm.sameDistance);
                if (t == BAD) return enc ? Result::BadStream : Result::BadCorrections;
                if (!enc) {
                    // The token cap and the failure check bound the decoder's work on a bad
                    // record.
                    if (tokens.size() >= BLOCK_TOKEN_LIMIT || c.failed()) return Result::BadCorrections;
                    tokens.push_back(t);
                }
                model.apply(pos, t);
                pos += tokenLength(t);
                ++i;
            }
            if (enc && i != tokens.size()) return Result::BadStream;
            head.final = c.bit(x.final[win.atEnd(pos) ? 1 : 0], head.final);

            // The model's tables for these tokens, and the type it would choose.
            uint32_t lf[LITLEN_CODES] = {}, df[DIST_CODES] = {};
            uint64_t extraBits = 0;
            for (uint32_t t : tokens) {
                if (!isMatch(t)) { lf[t]++; continue; }
                int lc = lengthCode(tokenLength(t)), dc = distanceCode(tokenDistance(t));
                lf[257 + lc]++;
                df[dc]++;
                extraBits += LENGTH_EXTRA[lc] + DIST_EXTRA[dc];
            }
            // The end-of-block symbol occurs once per block.
            lf[256] = 1;
            BlockHead pred;
            buildLengths(lf, LITLEN_CODES, 15, pred.litLen);
            buildLengths(df, DIST_CODES, 15, pred.distLen);
            // Both estimates start with 3 header bits plus all extra bits; the dynamic estimate
            // also adds the predicted header.
            uint64_t dynBits = 3 + extraBits + headerFor(pred), fixBits = 3 + extraBits;
            uint8_t fl[288], fd[30];
            fixedLengths(fl, fd);
            for (int s = 0; s < LITLEN_CODES; ++s) { dynBits += uint64_t(lf[s]) * pred.litLen[s]; fixBits += uint64_t(lf[s]) * fl[s]; }
            for (int s = 0; s < DIST_CODES; ++s) { dynBits += uint64_t(df[s]) * pred.distLen[s]; fixBits += uint64_t(df[s]) * fd[s]; }
            // Dynamic is predicted only when it takes fewer whole bytes; ties predict fixed. For
            // example, fixed 803 bits is 101 bytes and dynamic 800 is 100, so dynamic is
            // predicted.
            unsigned predDyn = (fixBits + 7) / 8 > (dynBits + 7) / 8;
            if (c.bit(x.dyn[predDyn], head.type == 2)) {
                head.type = 2;
                if (!codeHeader(c, x, pred, head)) return enc ? Result::BadStream : Result::BadCorrections;
                if (!enc) {
                    // The decoder rejects a header that leaves a used symbol without a code.
                    for (int s = 0; s < LITLEN_CODES; ++s)
                        if (lf[s] && !head.litLen[s]) return Result::BadCorrections;
                    for (int s = 0; s < DIST_CODES; ++s)
                        if (df[s] && !head.distLen[s]) return Result::BadCorrections;
                }
            } else {
                head.type = 1;
            }
            if (!enc && !writeBlock(*out, head, tokens, win, pos)) return Result::IoError;
            prevType = static_cast<unsigned>(head.type);
            prevCount = cm;
            if (tokens.empty() ? ++emptyRun > EMPTY_BLOCK_RUN : (emptyRun = 0) != 0)
                return enc ? Result::TooLarge : Result::BadCorrections;
        }
        if (c.failed()) return Result::BadCorrections;
        if (win.error()) return Result::IoError;
        if (head.final) break;
        if ((stopAfter >= 0 && pos >= stopAfter) || giveUp(c, x)) {
            report(stats, x, pos);
            return Result::Ok;
        }
    }
    int count;
    uint32_t v = 0;
    // The encoder takes the bits after the last block from the stream; the decoder's count is what
    // remains to its next byte boundary.
    if (enc) v = dec->finish(&count);
    else count = static_cast<int>((8 - out->bitPosition() % 8) % 8);
    if (c.bit(x.trailZero, v == 0)) v = 0;
    else v = c.raw(count, v);
    if (!enc) {
        out->put(v, count);
        if (c.failed()) return Result::BadCorrections;
    }
    // The stream must cover all of the data.
    if (!win.atEnd(pos)) return enc ? Result::DataMismatch : Result::BadCorrections;
    report(stats, x, pos);
    return Result::Ok;
}

// Explicit instantiations for the encoding and decoding directions.
template Result codeStream<RangeEncoder>(RangeEncoder&, Contexts&, const ModelParams&, Window&,
                                         Decoder*, BitWriter*, int64_t, int64_t, MakeStats*);
template Result codeStream<RangeDecoder>(RangeDecoder&, Contexts&, const ModelParams&, Window&,
                                         Decoder*, BitWriter*, int64_t, int64_t, MakeStats*);

}  // namespace recon
