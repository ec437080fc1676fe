// Internal pieces of the deflate reconstruction engine, shared by its files.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "deflate/deflate.h"

namespace recon {

// ---- tokens -------------------------------------------------------------------
// A literal is its byte value; a match is MATCH_BIT | length << 16 | distance.
constexpr uint32_t MATCH_BIT = 0x80000000u;
inline uint32_t makeMatch(uint32_t len, uint32_t dist) { return MATCH_BIT | len << 16 | dist; }
inline bool isMatch(uint32_t t) { return t & MATCH_BIT; }
inline uint32_t tokenLength(uint32_t t) { return isMatch(t) ? (t >> 16) & 0x1FF : 1; }
inline uint32_t tokenDistance(uint32_t t) { return t & 0xFFFF ? t & 0xFFFF : 65536; }

constexpr int LITLEN_CODES = 286, DIST_CODES = 30, CLEN_CODES = 19;
extern const uint8_t CLEN_ORDER[CLEN_CODES];
// Length 3..258 -> code 257..285 and its extra bits; distance -> code 0..29.
extern const uint8_t* const LENGTH_CODE;     // by length, 259 entries
extern const uint8_t* const DIST_CODE_LOW;   // by distance - 1 below 512
extern const uint8_t* const DIST_CODE_HIGH;  // by (distance - 1) >> 7
inline int lengthCode(uint32_t len) { return LENGTH_CODE[len]; }
inline int distanceCode(uint32_t dist) {
    return dist - 1 < 512 ? DIST_CODE_LOW[dist - 1] : DIST_CODE_HIGH[(dist - 1) >> 7];
}
extern const uint16_t LENGTH_BASE[29];
extern const uint8_t LENGTH_EXTRA[29];
extern const uint16_t DIST_BASE[30];
extern const uint8_t DIST_EXTRA[30];

// ---- one block as transmitted -------------------------------------------------
struct BlockHead {
    int type = 0;            // 0 stored, 1 fixed, 2 dynamic
    bool final = false;
    // stored
    uint32_t storedLength = 0;
    uint32_t padValue = 0;   // the padding bits before LEN, as read
    // dynamic
    int hlit = 257, hdist = 1, hclen = 4;
    uint8_t clen[CLEN_CODES] = {};          // by symbol, not by transmission order
    std::vector<uint16_t> rle;              // symbol | extra << 5
    uint8_t litLen[LITLEN_CODES] = {};
    uint8_t distLen[DIST_CODES] = {};
};
bool operator==(const BlockHead& a, const BlockHead& b);  // the dynamic header fields

// ---- Huffman helpers ------------------------------------------------------------
// The model's code lengths for symbol counts: a heap-built tree limited to
// maxBits, ties broken by subtree depth, at least two codes. `count` entries.
void buildLengths(const uint32_t* freq, int count, int maxBits, uint8_t* lengths);
// The code lengths other encoders build: symbols sorted by (count, symbol),
// a Huffman tree over them that takes a leaf before an inner node of equal
// weight, the number of codes of each length from its depths (over maxBits:
// moved down to maxBits and made to fit by splitting the deepest shorter
// code), then the lengths handed out longest first in the sorted order. One
// used symbol gets length 1. `count` entries.
void sortedLengths(const uint32_t* freq, int count, int maxBits, uint8_t* lengths);
// Run-length codes for code lengths, one run restarting per call.
void appendRle(const uint8_t* lengths, int count, std::vector<uint16_t>& rle);
// Lengths covered by an RLE sequence; false when it is malformed or does not
// cover exactly `total` lengths.
bool expandRle(const std::vector<uint16_t>& rle, int total, uint8_t* out);
// Kraft check: true when no length set oversubscribes the code space.
bool lengthsValid(const uint8_t* lengths, int count);
// Canonical codes, bit-reversed for LSB-first output.
void canonicalCodes(const uint8_t* lengths, int count, uint16_t* codes);
void fixedLengths(uint8_t* litLen /*288*/, uint8_t* distLen /*30*/);

// ---- range coder ------------------------------------------------------------------
// Adaptive binary range coder, probabilities of a 0 on a 16-bit scale.
struct Prob {
    uint16_t p = 32768;
};
constexpr int PROB_SHIFT = 5;
inline void adapt(Prob& pr, unsigned bit) {
    int p = pr.p;
    if (bit) p -= p >> PROB_SHIFT; else p += (65536 - p) >> PROB_SHIFT;
    if (p < 32) p = 32;
    if (p > 65536 - 32) p = 65536 - 32;
    pr.p = static_cast<uint16_t>(p);
}

// A compact coder (record version 3) leaves out the first byte, which is
// always zero, and ends on the value of the final interval with the most
// trailing zero bytes, which it leaves out too: the decoder reads zeros past
// the end of the record.
class RangeEncoder {
public:
    static constexpr bool encoding = true;
    // Collects the record in `out`; with a sink, hands it on in pieces.
    explicit RangeEncoder(std::string& out, ByteSink* sink = nullptr, bool compact = false)
        : out_(out), sink_(sink), compact_(compact), skipFirst_(compact) {}
    unsigned bit(Prob& pr, unsigned b) {
        uint32_t bound = (range_ >> 16) * pr.p;
        if (!b) range_ = bound; else { low_ += bound; range_ -= bound; }
        adapt(pr, b);
        while (range_ < (1u << 24)) { range_ <<= 8; shiftLow(); }
        return b;
    }
    uint32_t raw(int nbits, uint32_t v) {
        for (int i = nbits - 1; i >= 0; --i) {
            range_ >>= 1;
            if ((v >> i) & 1) low_ += range_;
            while (range_ < (1u << 24)) { range_ <<= 8; shiftLow(); }
        }
        return v;
    }
    // Ends the record; false when the sink failed.
    bool finish() {
        size_t before = out_.size();
        if (compact_) {
            holding_ = true;  // the last bytes stay here until the zeros are cut
            uint64_t end = low_ + range_;
            for (int k = 32; k > 0; --k) {
                uint64_t m = (uint64_t(1) << k) - 1, v = (low_ + m) & ~m;
                if (v < end) { low_ = v; break; }
            }
        }
        for (int i = 0; i < 5; ++i) shiftLow();
        if (compact_) {
            size_t keep = out_.size() >= before + 5 ? out_.size() - 5 : before;
            while (out_.size() > keep && out_.back() == 0) out_.pop_back();
        }
        if (sink_ && !out_.empty()) {
            if (!sink_->write(reinterpret_cast<const uint8_t*>(out_.data()), out_.size())) error_ = true;
            flushed_ += out_.size();
            out_.clear();
        }
        return !error_;
    }
    bool failed() const { return false; }
    uint64_t written() const { return flushed_ + out_.size(); }
private:
    void shiftLow() {
        if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
            uint8_t carry = static_cast<uint8_t>(low_ >> 32);
            uint8_t temp = cache_;
            do {
                if (skipFirst_) skipFirst_ = false;  // always zero
                else out_.push_back(static_cast<char>(temp + carry));
                temp = 0xFF;
            } while (--cacheSize_ != 0);
            cache_ = static_cast<uint8_t>(low_ >> 24);
        }
        ++cacheSize_;
        low_ = (low_ & 0x00FFFFFFu) << 8;
        if (sink_ && !holding_ && out_.size() >= 65536) {
            if (!sink_->write(reinterpret_cast<const uint8_t*>(out_.data()), out_.size())) error_ = true;
            flushed_ += out_.size();
            out_.clear();
        }
    }
    std::string& out_;
    ByteSink* sink_;
    bool compact_, skipFirst_, holding_ = false;
    uint64_t flushed_ = 0;
    bool error_ = false;
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint8_t cache_ = 0;
    uint64_t cacheSize_ = 1;
};

class RangeDecoder {
public:
    static constexpr bool encoding = false;
    // `compact`: a record of version 3 (see RangeEncoder).
    explicit RangeDecoder(ByteSource& in, bool compact = false) : in_(in) {
        for (int i = compact ? 1 : 0; i < 5; ++i) code_ = code_ << 8 | next();
    }
    unsigned bit(Prob& pr, unsigned) {
        uint32_t bound = (range_ >> 16) * pr.p;
        unsigned b;
        if (code_ < bound) { range_ = bound; b = 0; }
        else { code_ -= bound; range_ -= bound; b = 1; }
        adapt(pr, b);
        while (range_ < (1u << 24)) { range_ <<= 8; code_ = code_ << 8 | next(); }
        return b;
    }
    uint32_t raw(int nbits, uint32_t) {
        uint32_t v = 0;
        for (int i = 0; i < nbits; ++i) {
            range_ >>= 1;
            unsigned b = code_ >= range_;
            if (b) code_ -= range_;
            v = v << 1 | b;
            while (range_ < (1u << 24)) { range_ <<= 8; code_ = code_ << 8 | next(); }
        }
        return v;
    }
    // True once the record ran out (beyond the coder's own tail) or failed.
    bool failed() const { return overrun_ > 8 || error_; }
private:
    uint32_t next() {
        if (pos_ == len_) {
            long n = in_.read(buf_, sizeof buf_);
            if (n < 0) error_ = true;
            if (n <= 0) { ++overrun_; return 0; }
            pos_ = 0; len_ = static_cast<size_t>(n);
        }
        return buf_[pos_++];
    }
    ByteSource& in_;
    uint8_t buf_[4096];
    size_t pos_ = 0, len_ = 0;
    uint32_t code_ = 0, range_ = 0xFFFFFFFFu;
    int overrun_ = 0;
    bool error_ = false;
};

// Coding helpers for both directions: C is RangeEncoder or RangeDecoder. In
// the decoder the value arguments are ignored and the decoded value returned.
template <class C>
uint32_t codeTree(C& c, Prob* probs, int nbits, uint32_t v) {  // probs: 1 << nbits entries
    uint32_t m = 1;
    for (int i = nbits - 1; i >= 0; --i) m = m << 1 | c.bit(probs[m], (v >> i) & 1);
    return m - (1u << nbits);
}
// An unbounded count: its bit length (6-bit tree), then the lower bits raw.
template <class C>
uint64_t codeNumber(C& c, Prob* probs /*64*/, uint64_t v) {
    int bits = 0;
    while (bits < 64 && (v >> bits) > 0) ++bits;
    bits = static_cast<int>(codeTree(c, probs, 6, static_cast<uint32_t>(bits)));
    if (bits == 0) return 0;
    int low = bits - 1;
    uint64_t r = 1;
    if (low > 32) {
        int hi = low - 32;
        r = r << hi | c.raw(hi, static_cast<uint32_t>((v >> 32) & ((1ull << hi) - 1)));
        low = 32;
    }
    r = r << low | c.raw(low, static_cast<uint32_t>(v & ((1ull << low) - 1)));
    return r;
}

// ---- compressed input ----------------------------------------------------------
class InputBuffer {
public:
    explicit InputBuffer(ByteSource& s) : src_(s) {}
    int get() {
        if (pos_ == len_ && !refill()) return -1;
        ++consumed_;
        return buf_[pos_++];
    }
    void unget(size_t n) { pos_ -= n; consumed_ -= n; }  // n <= 16 bytes, just read
    bool error() const { return error_; }
    uint64_t consumed() const { return consumed_; }
private:
    bool refill();
    ByteSource& src_;
    uint8_t buf_[65536 + 16];
    size_t pos_ = 0, len_ = 0;
    uint64_t consumed_ = 0;
    bool error_ = false, end_ = false;
};

class BitReader {
public:
    explicit BitReader(InputBuffer& in) : in_(in) {}
    bool need(int n) {
        while (cnt_ < n) {
            int c = in_.get();
            if (c < 0) return false;
            buf_ |= static_cast<uint64_t>(c) << cnt_;
            cnt_ += 8;
        }
        return true;
    }
    void fill(int n) { need(n); }  // as much as there is, up to n bits
    uint32_t peek(int n) const { return static_cast<uint32_t>(buf_ & ((1ull << n) - 1)); }
    void drop(int n) { buf_ >>= n; cnt_ -= n; consumed_ += n; }
    bool bits(int n, uint32_t& v) {
        if (!need(n)) return false;
        v = peek(n);
        drop(n);
        return true;
    }
    int available() const { return cnt_; }
    uint64_t consumedBits() const { return consumed_; }
    // After the last block: hands whole unread bytes back to the input and
    // returns the bits left in the last byte (count in *count).
    uint32_t finish(int* count) {
        while (cnt_ >= 8) { in_.unget(1); cnt_ -= 8; }
        *count = cnt_;
        uint32_t v = peek(cnt_);
        drop(cnt_);
        return v;
    }
private:
    InputBuffer& in_;
    uint64_t buf_ = 0;
    int cnt_ = 0;
    uint64_t consumed_ = 0;
};

class BitWriter {
public:
    explicit BitWriter(ByteSink& out) : out_(out) {}
    void put(uint32_t v, int n) {  // n <= 32
        acc_ |= static_cast<uint64_t>(v) << cnt_;
        cnt_ += n;
        pos_ += n;
        while (cnt_ >= 8) {
            buf_[len_++] = static_cast<uint8_t>(acc_);
            acc_ >>= 8;
            cnt_ -= 8;
            if (len_ == sizeof buf_) flushBuffer();
        }
    }
    void putBytes(const uint8_t* p, size_t n) {  // only when byte aligned
        for (size_t i = 0; i < n; ++i) put(p[i], 8);
    }
    uint64_t bitPosition() const { return pos_; }
    bool flush() { flushBuffer(); return !error_; }
    bool error() const { return error_; }
private:
    void flushBuffer() {
        if (len_ && !out_.write(buf_, len_)) error_ = true;
        len_ = 0;
    }
    ByteSink& out_;
    uint64_t acc_ = 0;
    int cnt_ = 0;
    uint64_t pos_ = 0;
    uint8_t buf_[65536];
    size_t len_ = 0;
    bool error_ = false;
};

// ---- the uncompressed data --------------------------------------------------------
// A sliding window over the data: keeps 32 KiB before the position it was
// last asked about and reads ahead on demand. Positions count from 0.
class Window {
public:
    // `size`: bytes held, history included (at least 256 KiB).
    explicit Window(ByteSource& s, size_t size = 256 * 1024);
    // Makes [from - 32768, to) present (as far as the data goes; to - from
    // at most the size less 128 KiB) and returns min(to, end of data).
    int64_t require(int64_t from, int64_t to) {
        if (to <= base_ + static_cast<int64_t>(fill_) || eof_) {
            int64_t have = base_ + static_cast<int64_t>(fill_);
            return to < have ? to : have;
        }
        return slowRequire(from, to);
    }
    const uint8_t* at(int64_t pos) const { return buf_.data() + (pos - base_); }
    uint8_t byte(int64_t pos) const { return buf_[static_cast<size_t>(pos - base_)]; }
    bool error() const { return error_; }
    // True when pos is the end of the data (reads ahead to find out).
    bool atEnd(int64_t pos) { return require(pos, pos + 1) == pos; }
private:
    int64_t slowRequire(int64_t from, int64_t to);
    ByteSource& src_;
    std::vector<uint8_t> buf_;
    int64_t base_ = 0;
    size_t fill_ = 0;
    bool eof_ = false, error_ = false;
};

// ---- token decoder ----------------------------------------------------------------
// The first blocks of a stream as decoded, kept so that the maker's trials
// of each setting need not decode them again.
struct DecodedBlock {
    BlockHead head;
    std::vector<uint32_t> tokens;
    std::vector<uint8_t> stored;   // a stored block's bytes
    uint64_t startBits = 0;        // the stream's bit position at the block's start
};
struct BlockCache {
    std::vector<DecodedBlock> blocks;
    bool ended = false;            // the last block kept is the final one
    uint32_t finishValue = 0;      // then: the bits after it in its last byte
    int finishCount = 0;
};

class Decoder {
public:
    // With `replay`, the blocks come from it (and the input is not read):
    // a trial that needs no block beyond those kept.
    explicit Decoder(InputBuffer& in, const BlockCache* replay = nullptr)
        : in_(in), bits_(in), replay_(replay) {}
    // Reads the next block: its header, and for a compressed block all its
    // tokens (at most `cap`, else TooLarge). A stored block's bytes are read
    // next with storedBytes().
    Result readBlock(BlockHead& head, std::vector<uint32_t>& tokens, size_t cap, int64_t pos);
    bool storedBytes(uint8_t* dst, size_t n);
    // After the final block: the bits left in its last byte.
    uint32_t finish(int* count);
    uint64_t bitPosition() const;
private:
    Result readDynamicHeader(BlockHead& head);
    InputBuffer& in_;
    BitReader bits_;
    const BlockCache* replay_;
    size_t next_ = 0, storedAt_ = 0;
};
// Decodes the first member's blocks (after its header, read from `in`)
// until the one that reaches `upTo` bytes of data, or the final one, into
// `cache`.
Result cacheBlocks(InputBuffer& in, int64_t upTo, BlockCache& cache);

// ---- block writer -------------------------------------------------------------------
// Writes one block exactly as described: the header bits, stored bytes from
// the window, or the tokens with the block's codes.
bool writeBlock(BitWriter& w, const BlockHead& head, const std::vector<uint32_t>& tokens,
                Window& win, int64_t storedPos);

// ---- the model encoder ----------------------------------------------------------------
struct ModelParams {
    uint8_t lazyMode = 1;      // 0: greedy (insert short matches only), 1: lazy evaluation
    uint8_t hashBits = 15;     // 8..16
    uint16_t chain = 128;      // candidates examined, 1..4096
    uint16_t good = 8;         // a found length this long quarters the next search
    uint16_t lazy = 16;        // lazy: no second look at this length; greedy: insertion limit
    uint16_t nice = 128;       // stop searching at this length
    uint16_t maxDist = 32506;  // farthest distance the model uses
    uint16_t tooFar = 4096;    // lazy: a length-3 match farther than this is dropped (0: never)
    uint32_t split = 16383;    // tokens per block
    uint8_t minMatch = 3;      // shorter matches found are not taken (3 or 4)
    uint8_t hashMode = 0;      // 0: zlib's shift hash of 3 bytes, 1: multiplicative hash of 4 bytes,
                               // 2: CRC-32C of 4 bytes, 3: the multiplicative hash's bits 16 on
                               // (record version 6)
    bool blockMinMatch = false;  // the shortest taken match is coded for each block (3 to 6)
    bool sameDistance = false;   // a missed match may be coded as shorter at the predicted distance
    bool farShortest = false;    // tooFar drops matches of the shortest length taken (not of length 3),
                                 // greedy or lazy
    // Record version 5 (greedy only):
    bool insertLast = false;     // a match longer than the insertion limit still inserts its last position
    bool shiftNext = false;      // the match after each match is found before the match is taken; when it
                                 // can start earlier, inside the match, so that at most one byte of the
                                 // match is left, that byte goes out as a literal (or nothing) and the
                                 // next match starts there
    bool skipFinder = false;     // Go's fastest level: blocks of 65535 bytes, each position looked up in a
                                 // table of the latest position per hash, the lookups further apart the
                                 // longer the literals run (see skip_finder.cpp)
    // Record version 6:
    bool wordLengths = false;    // match lengths found 8 bytes at a time, then 4: a length of 8k + 1 to
                                 // 8k + 3 counts as 8k (and one of 258 or 259 as 256)
    bool retract = false;        // shiftNext: when the token taken differs from the prediction, the positions
                                 // the prediction inserted are taken out again before the token's own
    // The parse model (record version 4): tokens are predicted by a
    // minimum-cost parse priced with the block's own code lengths, which
    // are coded before its tokens. chain is the match finder's depth, nice
    // the length that ends a search; the other matcher fields are unused.
    bool parse = false;
    uint8_t costPasses = 2;      // parses that estimate a block's code lengths from the previous block's
    uint16_t skipAfter = 0;      // the positions inside a match found this long offer no matches (0: never)
    bool sortedHuffman = false;  // code lengths predicted by sortedLengths() (else buildLengths())
    bool countCosts = false;     // parse: tokens priced by the counts of a parse priced with the code lengths
    bool longerOnTies = false;   // parse: of matches that cost the same the longest is taken (else the shortest)
    bool pricePrevious = false;  // parse: tokens priced with the previous dynamic block's code lengths
                                 // (a length 0 as 15 bits), not the block's own
};
std::string describe(const ModelParams& p);
// The settings a version-3 record names by index, in the order the maker
// tries them.
const std::vector<ModelParams>& knownSettings();

struct Prediction {
    uint32_t token = 0;     // predicted token
    uint32_t searchLen = 0; // the longest match the model found here (0: none)
};

class Model {
public:
    Model(const ModelParams& p, Window& win);
    // The model's token at pos; matches end at or before `limit` (the block's
    // end when known, else the data end).
    Prediction predict(int64_t pos, int64_t limit);
    // Moves past the token actually taken at pos.
    void apply(int64_t pos, uint32_t token);
    // Moves past a stored block [pos, pos + len).
    void applyStored(int64_t pos, int64_t len);
    // The shortest match taken from here on (3 to 6).
    void setMinMatch(uint8_t m) { p_.minMatch = m; }
    // The distance of the idx-th nearest earlier position (idx from 0) that
    // matches at least len bytes at pos; 0 when there is none within the walk.
    uint32_t candidateDistance(int64_t pos, uint32_t len, uint32_t idx);
    // The index of distance dist among those candidates, or -1.
    int candidateIndex(int64_t pos, uint32_t len, uint32_t dist);
    uint32_t matchLength(int64_t pos, uint32_t dist, uint32_t maxLen);
private:
    // The length the search finds for the match at dist (at most maxLen; with
    // wordLengths up to `room` bytes are compared).
    uint32_t foundLength(int64_t pos, uint32_t dist, uint32_t maxLen, uint32_t room) {
        if (!p_.wordLengths) return matchLength(pos, dist, maxLen);
        uint32_t n = matchLength(pos, dist, room < 264 ? room : 264);
        if ((n & 7) < 4) n &= ~7u;
        return n < maxLen ? n : maxLen;
    }
    struct Found { uint32_t len, dist; };
    Found search(int64_t pos, uint32_t prevLen, int64_t limit);
    Found searchGreedy(int64_t pos, int64_t limit);
    Prediction predictShifted(int64_t pos, int64_t limit);
    Prediction predictSkipping(int64_t pos);
    void applySkipping(int64_t pos, uint32_t token);
    // Inserts the positions of a token of length len at pos, as greedy parsing does.
    void passGreedy(int64_t pos, uint32_t len);
    void insertUpTo(int64_t end);
    uint32_t hashAt(int64_t pos) const {
        const uint8_t* b = win_.at(pos);
        if (p_.hashMode == 0) return ((uint32_t(b[0]) << (2 * shift_)) ^ (uint32_t(b[1]) << shift_) ^ b[2]) & mask_;
        if (p_.hashMode == 2) return crcHashAt(pos);
        uint32_t v = (uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24) * 2654435761u;
        return p_.hashMode == 1 ? v >> (32 - p_.hashBits) : (v >> 16) & mask_;
    }
    uint32_t crcHashAt(int64_t pos) const;
    ModelParams p_;
    Window& win_;
    std::vector<uint32_t> head_, prev_;  // position + 1, modulo 2^32; 0: none
    std::vector<uint32_t> head3_;        // the latest position of each 3-byte hash (block minimum)
    // Lazy matching with long chains (every position is inserted): the number of
    // positions inserted with each hash, and for each position of the window
    // that count when it was inserted. The difference is a candidate's place
    // on its chain, which lets a long search go on along a shorter chain.
    bool chainSkip_ = false;
    std::vector<uint32_t> count_, seq_;
    // The same settings also chain each position by a hash of its first
    // five bytes (the long chains): once the best match is long enough, a
    // search goes on along one of these, from a later position.
    std::vector<uint32_t> headLong_, prevLong_;
    uint32_t hashLongAt(int64_t pos) const;
    struct Skip {
        bool done;           // the search is complete
        uint32_t coveredD;   // else: every candidate up to this distance was looked at
    };
    Skip skipSearch(int64_t pos, uint32_t h0, uint32_t budget, uint32_t remaining, uint32_t maxLen, uint32_t room,
                    uint32_t nice,
                    uint32_t lastD, uint32_t& best, uint32_t& bestDist, uint16_t start2, uint16_t& end2);
    int64_t inserted_ = 0;      // positions below this are inserted or skipped
    int64_t cachePos_ = -1;     // a lazy look-ahead result for cachePos_
    Found cache_{0, 0};
    Found lastM_{0, 0};
    int64_t lastPos_ = -1;
    Found lastN_{0, 0};
    bool lastNValid_ = false;
    // shiftNext: the match found after the predicted token, the token at the next position when the
    // prediction is taken.
    int64_t pendPos_ = -1;
    Found pend_{0, 0};
    uint32_t lastToken_ = 0;
    // retract: the heads a prediction replaced (hash, old head), to restore
    // when the token taken differs; and inserted_ before the prediction.
    std::vector<std::pair<uint32_t, uint32_t>> journal_;
    bool journaling_ = false;
    int64_t journalFrom_ = 0;
    // skipFinder: the table, and where the search stands in the current block.
    std::vector<int64_t> skipTable_;  // position + 1 by hash; 0: none
    int64_t skipBlock_ = -1;          // the block the state belongs to
    int64_t lookupPos_ = 0;           // the next position looked up
    uint32_t skip_ = 32;              // the step between lookups is skip_ / 32
    bool afterMatch_ = false;         // lookupPos_ is the end of a match (checked at once)
    int64_t skipNext_ = 0;            // after the prediction at lastPos_: the lookup after it
    uint32_t skipNextSkip_ = 32;
    uint32_t shift_, mask_;
    int hashLen_;  // bytes the hash reads
};

// ---- the parse model -------------------------------------------------------------------
// For near-optimal encoders. A binary-tree match finder gives, at each
// position, the nearest earlier position for every match length (within its
// depth); a minimum-cost path, priced with a block's code lengths, gives from
// each position the token that starts the cheapest way to the end of the span.
// A span is at most PARSE_SPAN positions of one block; near its cut end (not
// the block's end) the next span starts from the current position.
constexpr int64_t PARSE_SPAN = 256 * 1024;
constexpr int64_t PARSE_MARGIN = 4096;
constexpr size_t PARSE_WINDOW = 512 * 1024;  // the data window the parse model needs

class ParseModel {
public:
    ParseModel(const ModelParams& p, Window& win);
    // A new block starts at pos and ends at blockEnd (INT64_MAX: with the data).
    // Every position before pos must have been passed (tokens or skip()).
    void begin(int64_t pos, int64_t blockEnd);
    // Makes the span cover pos (finding the matches of new positions) and
    // prices it again when it moved; call before each predict(). A span
    // reaches at most to the data's end.
    void cover(int64_t pos);
    // Sets the code lengths that price the parse (286 and 30 entries used; 0:
    // the symbol has no code) and runs the parse over the span (with
    // countCosts, a second one priced by the counts of the first).
    void setPrices(const uint8_t* litLen, const uint8_t* distLen);
    // Estimates the symbol counts of the span's block: costPasses parses, the
    // first priced with `startLit`/`startDist` (a length 0 there prices as
    // rare rather than impossible), each next one with the lengths built from
    // the counts of the one before; the counts of the last (end of block
    // counted once). Changes the prices: setPrices() follows.
    void estimateCounts(const uint8_t* startLit /*286*/, const uint8_t* startDist /*30*/,
                        uint32_t* litCount /*286*/, uint32_t* distCount /*30*/);
    // Code lengths for counts, as the settings build them (limited to maxBits).
    void lengthsFor(const uint32_t* freq, int count, int maxBits, uint8_t* lengths) const;
    // The predicted token at pos (covered).
    uint32_t predict(int64_t pos) const { return choice_[static_cast<size_t>(pos - lo_)]; }
    // Options at pos are the literal and, for each length, the match at the
    // nearest distance found; ranked by the cost to the span's end (ties in
    // the order literal, then shorter first), rank 0 is predict(pos).
    // rankOf: the token's rank, -1 when it is not an option.
    int rankOf(int64_t pos, uint32_t token) const;
    // The option of that rank; 0 with *ok false when there is none.
    uint32_t optionOfRank(int64_t pos, uint32_t rank, bool* ok) const;
    // Passes the bytes of a stored block [pos, pos + len).
    void skip(int64_t pos, int64_t len);
    const ModelParams& settings() const { return p_; }
    // Spans end before `end` (a trial of the maker that stops early).
    void setHorizon(int64_t end) { horizon_ = end; }
private:
    uint32_t find(int64_t p, int64_t avail, bool keep);
    void reprice();
    void price();
    void countPath(uint32_t* litCount, uint32_t* distCount) const;
    // The place of a match length among options of equal cost (the literal is 0).
    uint32_t orderOf(uint32_t len) const { return p_.longerOnTies ? 259 - len : len - 2; }
    uint32_t total(size_t i, uint32_t len, uint32_t dcost) const;
    ModelParams p_;
    Window& win_;
    std::vector<uint32_t> head_, son_;   // tree roots by 3-byte hash; children, position + 1 (0: none)
    int64_t found_ = 0;                  // positions below this are in the tree
    int64_t skipTo_ = 0;                 // positions below this offer no matches
    int64_t lo_ = 0, hi_ = 0, blockEnd_ = 0, horizon_ = INT64_MAX;
    bool spanToEnd_ = false;             // the span reaches the block's or the data's end
    std::vector<uint32_t> first_;        // per span position: its first candidate in cands_
    std::vector<uint32_t> cands_;        // length << 16 | distance - 1, lengths rising
    std::vector<uint32_t> cost_, choice_;
    uint32_t lenCost_[259], distCost_[30], litCost_[256];
    uint8_t litLen_[288] = {}, distLen_[30] = {};
    bool priced_ = false;
};

// The model's dynamic header for the code lengths in h.litLen and
// h.distLen (it fills the other fields), and its size in bits.
uint64_t headerFor(BlockHead& h);

// ---- the correction record ------------------------------------------------------------
// The adaptive probabilities of one record.
struct Contexts {
    Prob stored[3], storedZero, storedSame, padZero;
    Prob countMode[2], blockLen[64];
    Prob same[2], isLit, lenSame[2], lenTree[256], distIdx[32], distCode[32];
    Prob final[2], dyn[2], minSame, minTree[4], distSame, lenShorter[256];
    Prob lensSame, litDelta[16][16], distDelta[16][16];
    Prob hlitSame, hlitTree[32], hdistSame, hdistTree[32];
    Prob rleZlib, rleJoined, rleSym[32];
    Prob clenSame, clenTree[8][8], hclenSame;
    Prob trailZero;
    // the parse model
    Prob pDyn[2], pToEnd, pListed[2], pRank[2][16], pLenTree[256], pDistCode[32], pMaxBits[2][16][16];
    Prob pLenSame[2][16][2], pLenValue[2][16][16];
    bool prevDynamic = true;                // the parse model's state: the last block's type
    uint8_t prevLit[LITLEN_CODES], prevDist[DIST_CODES];  // and the last dynamic block's code lengths
    uint64_t blocks = 0, tokens = 0, misses = 0, headerMisses = 0, splitMisses = 0;
    // A trial of the maker gives up once it departed from the model and its
    // record is larger than this (0: never); `abandoned` then tells.
    uint64_t giveUpAbove = 0;
    bool abandoned = false;
};
template <class C>
bool giveUp(C& c, Contexts& x) {
    if constexpr (C::encoding) {
        if (x.giveUpAbove && (x.misses || x.headerMisses || x.splitMisses) && c.written() > x.giveUpAbove)
            return x.abandoned = true;
    }
    return false;
}
// Codes a dynamic header against the model's `pred` (its code lengths set):
// fills h in the rebuild. False when the header is malformed. `parsed`: the
// parse model's coding (each length against its prediction, the code length
// code predicted by sortedLengths()).
template <class C>
bool codeHeader(C& c, Contexts& x, const BlockHead& pred, BlockHead& h, bool parsed = false);
// Codes one compressed block with the parse model, from its type on (the
// stored decision is made): its type, length in bytes, header, tokens and
// final bit. Maker: `head` and `tokens` are as decoded; rebuild: they are
// filled. pos moves to the block's end. *trialEnd: a trial stopped inside.
template <class C>
Result codeParsedBlock(C& c, Contexts& x, ParseModel& pm, Window& win, BlockHead& head,
                       std::vector<uint32_t>& tokens, int64_t& pos, int64_t dataEnd,
                       int64_t stopAfter, bool* trialEnd);
// Codes one raw deflate stream (both directions). In the maker `dec` reads
// the published stream and dataEnd is the data's length; in the rebuild `out`
// receives the rebuilt stream (dataEnd unused). With stopAfter >= 0 the maker
// stops after the block that reaches that position (a trial).
template <class C>
Result codeStream(C& c, Contexts& ctx, const ModelParams& prm, Window& win, Decoder* dec,
                  BitWriter* out, int64_t dataEnd, int64_t stopAfter, MakeStats* stats);
// The probabilities every record starts from; a compact record (version 3)
// starts each decision that usually agrees with the model as likely to.
Contexts* newContexts(bool compact);
void deleteContexts(Contexts* c);

}  // namespace recon
