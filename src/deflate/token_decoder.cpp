// The token decoder: reads a raw deflate stream into blocks as transmitted
// (types, final bits, padding, the dynamic header's every field) and tokens.
#include "deflate/internal.h"

namespace recon {

namespace {

// A two-level decoder. table maps the next 9 input bits straight to a symbol for codes of up to 9
// bits. cnt holds the number of codes of each length, with cnt[0] forced to 0. sorted lists the
// used symbols by length, then by symbol value, for the bit-by-bit path.
struct Huff {
    uint16_t table[512];  // next 9 bits -> symbol << 4 | length, 0: longer code
    uint16_t cnt[16];
    uint16_t sorted[288];
};

// Returns false for a length set that lengthsValid refuses. Each code of length l fills every
// table entry whose low l bits equal its code, so a 3-bit code 5 fills 5, 13, 21, … 509: 64
// entries.
bool buildHuff(Huff& h, const uint8_t* lengths, int n) {
    if (!lengthsValid(lengths, n)) return false;
    memset(h.table, 0, sizeof h.table);
    memset(h.cnt, 0, sizeof h.cnt);
    for (int i = 0; i < n; ++i) h.cnt[lengths[i]]++;
    h.cnt[0] = 0;
    uint16_t offs[16];
    offs[1] = 0;
    // offs[b] is where the symbols of length b start in sorted. For example, cnt[1]=0, cnt[2]=2
    // and cnt[3]=4 give offs[2]=0, offs[3]=2 and offs[4]=6.
    for (int b = 1; b < 15; ++b) offs[b + 1] = static_cast<uint16_t>(offs[b] + h.cnt[b]);
    for (int i = 0; i < n; ++i)
        if (lengths[i]) h.sorted[offs[lengths[i]]++] = static_cast<uint16_t>(i);
    uint16_t codes[288];
    canonicalCodes(lengths, n, codes);
    for (int i = 0; i < n; ++i) {
        int l = lengths[i];
        // Longer codes leave their entries 0, which sends decodeSymbol to the slow path.
        if (l == 0 || l > 9) continue;
        for (int k = codes[i]; k < 512; k += 1 << l) h.table[k] = static_cast<uint16_t>(i << 4 | l);
    }
    return true;
}

// The next symbol, or -1 when the stream ends or holds an unassigned code.
int decodeSymbol(BitReader& br, const Huff& h) {
    br.fill(9);
    uint16_t e = h.table[br.peek(9)];
    // Near the end of the stream, fill may leave fewer than 9 bits. A table hit counts only when
    // all of its code's bits are really there; otherwise the slow path reads bit by bit and fails
    // when the bits run out.
    if (e && (e & 15) <= br.available()) {
        br.drop(e & 15);
        return e >> 4;
    }
    // Canonical decoding: each bit read becomes the low bit of code, first is the first code of
    // the current length and index is the position in sorted of that length's first symbol.
    // Fifteen bits without a match is an unassigned code.
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 15; ++len) {
        uint32_t b;
        if (!br.bits(1, b)) return -1;
        code |= static_cast<int>(b);
        int count = h.cnt[len];
        if (code - first < count) return h.sorted[index + code - first];
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return -1;
}

}  // namespace

Result Decoder::readDynamicHeader(BlockHead& head) {
    uint32_t v;
    if (!bits_.bits(5, v)) return Result::BadStream;
    head.hlit = static_cast<int>(v) + 257;
    if (!bits_.bits(5, v)) return Result::BadStream;
    head.hdist = static_cast<int>(v) + 1;
    if (!bits_.bits(4, v)) return Result::BadStream;
    head.hclen = static_cast<int>(v) + 4;
    // The 5-bit fields reach 288 and 32, beyond the counts the arrays hold.
    if (head.hlit > LITLEN_CODES || head.hdist > DIST_CODES) return Result::BadStream;
    // Code-length codes that are not transmitted stay at length 0.
    memset(head.clen, 0, sizeof head.clen);
    for (int i = 0; i < head.hclen; ++i) {
        if (!bits_.bits(3, v)) return Result::BadStream;
        head.clen[CLEN_ORDER[i]] = static_cast<uint8_t>(v);
    }
    Huff ch;
    if (!buildHuff(ch, head.clen, CLEN_CODES)) return Result::BadStream;
    int total = head.hlit + head.hdist, n = 0;
    head.rle.clear();
    while (n < total) {
        int sym = decodeSymbol(bits_, ch);
        if (sym < 0) return Result::BadStream;
        uint32_t extra = 0;
        int rep = 1;
        // 16 repeats the previous length 3 to 6 times and so needs one before it, 17 gives 3 to 10
        // zeros and 18 gives 11 to 138 zeros.
        if (sym == 16) {
            if (n == 0 || !bits_.bits(2, extra)) return Result::BadStream;
            rep = 3 + static_cast<int>(extra);
        } else if (sym == 17) {
            if (!bits_.bits(3, extra)) return Result::BadStream;
            rep = 3 + static_cast<int>(extra);
        } else if (sym == 18) {
            if (!bits_.bits(7, extra)) return Result::BadStream;
            rep = 11 + static_cast<int>(extra);
        }
        // Keeps the symbol in the low 5 bits and its extra bits above them, so the header can be
        // written again as it was sent. For example, 18 with extra 127 is stored as 4082.
        head.rle.push_back(static_cast<uint16_t>(sym | extra << 5));
        // The last run may carry n past total; expandRle is given total to judge that.
        n += rep;
    }
    uint8_t all[LITLEN_CODES + DIST_CODES];
    if (!expandRle(head.rle, total, all)) return Result::BadStream;
    memset(head.litLen, 0, sizeof head.litLen);
    memset(head.distLen, 0, sizeof head.distLen);
    memcpy(head.litLen, all, static_cast<size_t>(head.hlit));
    memcpy(head.distLen, all + head.hlit, static_cast<size_t>(head.hdist));
    // Without a code for the end-of-block symbol 256, the block could never end.
    if (head.litLen[256] == 0) return Result::BadStream;
    return Result::Ok;
}

uint64_t Decoder::bitPosition() const {
    if (!replay_) return bits_.consumedBits();
    // During replay this is the next cached block's starting bit, or 0 once every cached block has
    // been handed out.
    return next_ < replay_->blocks.size() ? replay_->blocks[next_].startBits : 0;
}

uint32_t Decoder::finish(int* count) {
    if (!replay_) return bits_.finish(count);
    *count = replay_->finishCount;
    return replay_->finishValue;
}

Result Decoder::readBlock(BlockHead& head, std::vector<uint32_t>& tokens, size_t cap, int64_t pos) {
    if (replay_) {
        if (next_ >= replay_->blocks.size()) return Result::BadStream;  // beyond the blocks kept
        const DecodedBlock& b = replay_->blocks[next_++];
        head = b.head;
        tokens = b.tokens;
        // Restarts storedBytes at the first stored byte of the block just handed out.
        storedAt_ = 0;
        return Result::Ok;
    }
    tokens.clear();
    uint32_t v;
    // Running out at a block's first bit is told apart from an input error.
    if (!bits_.bits(1, v)) return in_.error() ? Result::IoError : Result::BadStream;
    head.final = v;
    if (!bits_.bits(2, v)) return Result::BadStream;
    head.type = static_cast<int>(v);
    if (head.type == 3) return Result::BadStream;
    if (head.type == 0) {
        // Stored data starts on a byte boundary. 13 consumed bits give (8 - 5) % 8 = 3 pad bits,
        // and 16 give 0. The pad bits are kept in padValue.
        int pad = static_cast<int>((8 - bits_.consumedBits() % 8) % 8);
        uint32_t len, nlen;
        if (!bits_.bits(pad, head.padValue) || !bits_.bits(16, len) || !bits_.bits(16, nlen))
            return Result::BadStream;
        if ((len ^ 0xFFFF) != nlen) return Result::BadStream;
        head.storedLength = len;
        // The stored bytes themselves are not read here; the caller takes storedLength of them
        // with storedBytes.
        return Result::Ok;
    }
    uint8_t lit[288], dist[30];
    if (head.type == 1) {
        fixedLengths(lit, dist);
    } else {
        Result r = readDynamicHeader(head);
        if (r != Result::Ok) return r;
        memcpy(lit, head.litLen, LITLEN_CODES);
        // Literal/length symbols 286 and 287 never get codes in a dynamic block.
        lit[286] = lit[287] = 0;
        memcpy(dist, head.distLen, DIST_CODES);
    }
    Huff lh, dh;
    if (!buildHuff(lh, lit, 288) || !buildHuff(dh, dist, 30)) return Result::BadStream;
    for (;;) {
        int sym = decodeSymbol(bits_, lh);
        if (sym < 0) return Result::BadStream;
        if (sym < 256) {
            tokens.push_back(static_cast<uint32_t>(sym));
            // pos counts output bytes so that each distance can be checked against it.
            ++pos;
        } else if (sym == 256) {
            return Result::Ok;
        } else {
            int c = sym - 257;
            if (c >= 29) return Result::BadStream;
            uint32_t extra = 0;
            if (!bits_.bits(LENGTH_EXTRA[c], extra)) return Result::BadStream;
            uint32_t len = LENGTH_BASE[c] + extra;
            // A length of 258 is accepted only from symbol 285, not from 284 with all of its extra
            // bits set.
            if (len > 258 || (c == 27 && len == 258)) return Result::BadStream;
            int dc = decodeSymbol(bits_, dh);
            if (dc < 0 || dc >= 30) return Result::BadStream;
            if (!bits_.bits(DIST_EXTRA[dc], extra)) return Result::BadStream;
            uint32_t d = DIST_BASE[dc] + extra;
            // A match may not reach back before the first output byte.
            if (static_cast<int64_t>(d) > pos) return Result::BadStream;
            tokens.push_back(makeMatch(len, d & 0xFFFF));
            pos += len;
        }
        // Checked after each token; TooLarge leaves the tokens read so far in the vector.
        if (tokens.size() > cap) return Result::TooLarge;
    }
}

bool Decoder::storedBytes(uint8_t* dst, size_t n) {
    if (replay_) {
        // next_ - 1 is the block that readBlock returned last. A request beyond its kept bytes
        // fails.
        const std::vector<uint8_t>& b = replay_->blocks[next_ - 1].stored;
        if (storedAt_ + n > b.size()) return false;
        if (n) memcpy(dst, b.data() + storedAt_, n);
        storedAt_ += n;
        return true;
    }
    for (size_t i = 0; i < n; ++i) {
        uint32_t v;
        // readBlock has already aligned to a byte, so each byte is 8 bits.
        if (!bits_.bits(8, v)) return false;
        dst[i] = static_cast<uint8_t>(v);
    }
    return true;
}

// Decodes from the stream's start and keeps each block with its starting bit and stored bytes. It
// stops after the final block, saving the finish value, or after the block that takes the output
// to upTo or beyond.
Result cacheBlocks(InputBuffer& in, int64_t upTo, BlockCache& cache) {
    Decoder dec(in);
    int64_t pos = 0;
    for (;;) {
        DecodedBlock b;
        b.startBits = dec.bitPosition();
        Result r = dec.readBlock(b.head, b.tokens, BLOCK_TOKEN_LIMIT, pos);
        if (r != Result::Ok) return r;
        if (b.head.type == 0) {
            b.stored.resize(b.head.storedLength);
            if (!dec.storedBytes(b.stored.data(), b.stored.size())) return Result::BadStream;
            pos += b.head.storedLength;
        }
        // Stored blocks carry no tokens, so only one of these two sums grows for a block.
        for (uint32_t t : b.tokens) pos += tokenLength(t);
        bool final = b.head.final;
        cache.blocks.push_back(std::move(b));
        if (final) {
            cache.ended = true;
            cache.finishValue = dec.finish(&cache.finishCount);
            return Result::Ok;
        }
        if (pos >= upTo) return Result::Ok;
    }
}

}  // namespace recon
