// The record around the coded streams: its header and model settings, the
// choice of settings by trial, raw streams and gzip files member by member.
#include <algorithm>
#include <memory>

#include <zlib.h>

#include "deflate/internal.h"

namespace recon {

namespace {

constexpr char MAGIC[4] = {'P', 'K', 'D', 'F'};
constexpr uint8_t VERSION_1 = 1, VERSION_2 = 2, VERSION_3 = 3, VERSION_4 = 4, VERSION_5 = 5, VERSION_6 = 6;
constexpr size_t RECORD_PREFIX = 6;     // magic, version, container
constexpr size_t RECORD_HEADER = 24;    // the settings of version 1
constexpr size_t RECORD_HEADER_2 = 28;  // version 2: four more bytes
// Version 3: one byte, the index of the settings in presets() (bit 7: shorter
// matches at the predicted distance), or EXPLICIT followed by the 22 bytes of
// settings of version 2.
constexpr uint8_t EXPLICIT = 127, SAME_DISTANCE = 0x80;
constexpr int64_t TRIAL_BYTES = 256 * 1024, SHORT_TRIAL_BYTES = 48 * 1024, FIRST_TRIAL_BYTES = 16 * 1024;
constexpr size_t LONG_TRIALS = 6, SHORT_TRIAL_SIZES = 8;
constexpr size_t GZIP_HEADER_LIMIT = size_t(1) << 20;
constexpr size_t TRAILING_LIMIT = size_t(1) << 20;
constexpr size_t MEMBER_LIMIT = size_t(1) << 20;

// A row of a zlib-style level table: the matcher's limits.
struct LevelRow {
    uint8_t lazyMode;
    uint16_t good, lazy, nice, chain;
};

// The settings of a level-table row; the other fields keep their defaults.
ModelParams levelParams(const LevelRow& row) {
    ModelParams p;
    p.lazyMode = row.lazyMode;
    p.good = row.good;
    p.lazy = row.lazy;
    p.nice = row.nice;
    p.chain = row.chain;
    return p;
}

// zlib-like settings by level (greedy 1-3, lazy 4-9), for two table sizes,
// then settings of other encoders.
std::vector<ModelParams> makePresets() {
    static const LevelRow levels[] = {{0, 4, 4, 8, 4},     {0, 4, 5, 16, 8},     {0, 4, 6, 32, 32},
                               {1, 4, 4, 16, 16},   {1, 8, 16, 32, 32},   {1, 8, 16, 128, 128},
                               {1, 8, 32, 128, 256}, {1, 32, 128, 258, 1024}, {1, 32, 258, 258, 4096}};
    // The most common settings first: a trial that matches exactly ends the search.
    static const int order[] = {6, 9, 1, 5, 4, 3, 2, 7, 8};
    std::vector<ModelParams> out;
    for (int mm = 3; mm <= 6; ++mm)
    for (int mem = 8; mem <= 9; ++mem) {
        for (int lv : order) {
            ModelParams p = levelParams(levels[lv - 1]);
            p.hashBits = static_cast<uint8_t>(mem + 7);
            p.split = (1u << (mem + 6)) - 1;
            p.minMatch = static_cast<uint8_t>(mm == 3 ? 3 : 4);
            p.hashMode = static_cast<uint8_t>(mm <= 4 ? 0 : mm - 4);
            out.push_back(p);
        }
    }
    // Settings that suit libdeflate's faster and default levels: a short
    // search without length-based limits over a 4-byte hash; in the lazy one
    // each block has its own shortest match, with length-3 matches taken
    // from the latest position of their 3-byte hash.
    for (int hm = 1; hm <= 2; ++hm) {
        ModelParams g;
        g.lazyMode = 0;
        g.chain = 2;
        g.nice = 32;
        g.good = g.lazy = 258;
        g.minMatch = 4;
        g.hashMode = static_cast<uint8_t>(hm);
        ModelParams l = g;
        l.lazyMode = 1;
        l.chain = 35;
        l.nice = l.lazy = 65;
        l.blockMinMatch = true;
        out.push_back(g);
        out.push_back(l);
    }
    // zlib-ng: level 9 is zlib's without the too-far rule; levels 7 and 8
    // those of zlib with the 4-byte multiplicative hash in 16 bits and
    // blocks of 16383 tokens.
    ModelParams z9 = out[1];
    z9.tooFar = 0;
    out.push_back(z9);
    for (int k : {7, 8}) {
        ModelParams z = out[36 + k];  // indexes 43 and 44: those levels with hash 1
        z.hashBits = 16;
        out.push_back(z);
    }
    // Go's compress/flate levels 2-9: a 4-byte hash, blocks of 16384 tokens,
    // the whole window, length-4 matches only up to 4096 back; greedy with an
    // insertion limit at levels 2 and 3.
    // In the order of the levels 6, 9, 5, 4, 3, 2, 7, 8.
    static const LevelRow go[] = {{1, 8, 16, 128, 128}, {1, 32, 258, 258, 4096}, {1, 8, 16, 32, 32},
                                  {1, 4, 4, 16, 16},    {0, 4, 6, 32, 32},       {0, 4, 5, 16, 8},
                                  {1, 8, 32, 128, 256}, {1, 32, 128, 258, 1024}};
    for (const LevelRow& row : go) {
        ModelParams p = levelParams(row);
        p.hashBits = 16;
        p.split = 16384;
        p.maxDist = 32768;
        p.tooFar = 4096;
        p.minMatch = 4;
        p.hashMode = 1;
        p.farShortest = true;
        out.push_back(p);
    }
    // Version 4: the parse model, for near-optimal parsers.
    // 87: libdeflate's levels 10-12; 88: 7-Zip's -mx 9; 89: zopfli's; 90, 91:
    // 7-Zip's -mx 7 and -mx 5 (its "fast bytes" 64 and 32).
    ModelParams np;
    np.parse = true;
    np.chain = 256;
    np.nice = 258;
    np.maxDist = 32768;
    np.costPasses = 2;
    np.sortedHuffman = true;
    np.skipAfter = 258;
    out.push_back(np);
    np.nice = np.skipAfter = 128;
    out.push_back(np);
    np.nice = 258;
    np.skipAfter = 0;
    np.countCosts = np.longerOnTies = true;
    out.push_back(np);
    for (uint16_t fast : {64, 32}) {
        np = out[88];
        np.nice = np.skipAfter = fast;
        np.pricePrevious = fast == 32;
        out.push_back(np);
    }
    // Version 5: zlib-ng's levels 1-6, greedy over its 4-byte multiplicative
    // hash in 16 bits, blocks of 16383 tokens, in the order of the levels 6,
    // 1, 2, 3, 4, 5. Level 1 looks only at the latest position with the same
    // hash and inserts only where tokens start; level 2 inserts the positions
    // of matches up to 4 long, and of longer ones the first and the last;
    // levels 3-6 insert every position, and 5 and 6 let the next match start
    // earlier over the one before.
    static const LevelRow zng[] = {{0, 258, 258, 128, 128}, {0, 258, 0, 258, 1}, {0, 258, 4, 8, 4},
                                   {0, 258, 258, 16, 6},     {0, 258, 258, 32, 24}, {0, 258, 258, 32, 32}};
    static const bool zngShift[] = {true, false, false, false, false, true};
    for (int i = 0; i < 6; ++i) {
        ModelParams p = levelParams(zng[i]);
        p.hashBits = 16;
        p.minMatch = 4;
        p.hashMode = 1;
        p.tooFar = 0;
        p.insertLast = i == 2;
        p.shiftNext = zngShift[i];
        out.push_back(p);
    }
    // 98: Go's level 1, its own match finder over blocks of 65535 bytes.
    ModelParams g1;
    g1.lazyMode = 0;
    g1.skipFinder = true;
    g1.chain = 1;
    g1.good = g1.lazy = g1.nice = 258;
    g1.hashBits = 16;
    g1.hashMode = 1;
    g1.minMatch = 4;
    g1.maxDist = 32768;
    g1.tooFar = 0;
    g1.split = BLOCK_TOKEN_LIMIT;
    out.push_back(g1);
    // Version 6. 99: Node's level 9 (index 37) with match lengths found 8
    // bytes at a time, then 4. 100: zlib-ng's level 6 (index 92) where a
    // match longer than 256 inserts only its first and last position, and a
    // departure from the prediction takes back what the prediction
    // inserted; 101, 102: zlib-ng's levels 6 and 5 (92, 97) taking it back.
    // Those before 99 keep their meaning: records name them as before.
    ModelParams w9 = out[37];
    w9.wordLengths = true;
    out.push_back(w9);
    ModelParams r6 = out[92];
    r6.lazy = 256;
    r6.insertLast = true;
    r6.retract = true;
    out.push_back(r6);
    for (size_t k : {92, 97}) {
        ModelParams r = out[k];
        r.retract = true;
        out.push_back(r);
    }
    // 103, 104: Node's levels 9 and 6 (indexes 37, 36) with its own hash,
    // bits 16-30 of the multiplicative one, and length-3 matches taken
    // where the search finds them.
    for (size_t k : {37, 36}) {
        ModelParams n = out[k];
        n.hashMode = 3;
        n.minMatch = 3;
        out.push_back(n);
    }
    return out;
}

// Settings a version-3 record may name: those before the parse model; a
// version-4 record: those before zlib-ng's levels 1-6; a version-5 record:
// those before the word-wise match lengths.
constexpr size_t VERSION_3_SETTINGS = 87, VERSION_4_SETTINGS = 92, VERSION_5_SETTINGS = 99;

// The known settings, tried in this order. Version-3 records name them by
// their index: entries are only ever added at the end.
const std::vector<ModelParams>& presets() {
    static const std::vector<ModelParams> table = makePresets();
    return table;
}

void put16(std::string& s, uint32_t v) { s.push_back(char(v & 255)); s.push_back(char(v >> 8 & 255)); }
void put32(std::string& s, uint32_t v) { put16(s, v & 0xFFFF); put16(s, v >> 16); }
uint32_t get16(const uint8_t* p) { return p[0] | uint32_t(p[1]) << 8; }
uint32_t get32(const uint8_t* p) { return get16(p) | get16(p + 2) << 16; }

bool sameSettings(const ModelParams& a, const ModelParams& b) {
    return a.lazyMode == b.lazyMode && a.hashBits == b.hashBits && a.chain == b.chain &&
           a.good == b.good && a.lazy == b.lazy && a.nice == b.nice && a.maxDist == b.maxDist &&
           a.tooFar == b.tooFar && a.split == b.split && a.minMatch == b.minMatch &&
           a.hashMode == b.hashMode && a.blockMinMatch == b.blockMinMatch && a.farShortest == b.farShortest &&
           a.parse == b.parse && a.costPasses == b.costPasses && a.skipAfter == b.skipAfter &&
           a.sortedHuffman == b.sortedHuffman && a.countCosts == b.countCosts && a.longerOnTies == b.longerOnTies &&
           a.pricePrevious == b.pricePrevious && a.insertLast == b.insertLast && a.shiftNext == b.shiftNext &&
           a.skipFinder == b.skipFinder && a.wordLengths == b.wordLengths && a.retract == b.retract;
}

// The settings from offset 6 on, as versions 1 and 2 lay them out (v2: with
// the four bytes of version 2).
void putSettings(std::string& s, const ModelParams& p, bool v2) {
    s.push_back(char(p.lazyMode));
    s.push_back(char(p.hashBits));
    put16(s, p.chain);
    put16(s, p.good);
    put16(s, p.lazy);
    put16(s, p.nice);
    put16(s, p.maxDist);
    put16(s, p.tooFar);
    put32(s, p.split);
    if (v2) {
        s.push_back(char(p.minMatch));
        s.push_back(char(p.hashMode));
        s.push_back(char((p.blockMinMatch ? 1 : 0) | (p.sameDistance ? 2 : 0) | (p.farShortest ? 4 : 0)));
        s.push_back(0);
    }
}

// The record header of the given version for these settings (version 3
// names a preset when one has the same settings).
std::string recordHeader(uint8_t container, const ModelParams& p, uint8_t version) {
    std::string s(MAGIC, 4);
    s.push_back(char(version));
    s.push_back(char(container));
    if (version < VERSION_3) {
        putSettings(s, p, version == VERSION_2);
        return s;
    }
    const std::vector<ModelParams>& known = presets();
    for (size_t i = 0; i < known.size() && i < EXPLICIT; ++i)
        if (sameSettings(known[i], p)) {
            s.push_back(char(i | (p.sameDistance ? SAME_DISTANCE : 0)));
            return s;
        }
    s.push_back(char(EXPLICIT));
    putSettings(s, p, true);
    return s;
}

// The oldest compact version that names these settings: 3, 4 for the parse
// model, 5 for zlib-ng's levels 1-6 and Go's level 1, 6 for the settings
// after those.
uint8_t recordVersion(const ModelParams& p) {
    const std::vector<ModelParams>& known = presets();
    for (size_t i = 0; i < known.size(); ++i)
        if (sameSettings(known[i], p))
            return i < VERSION_3_SETTINGS   ? VERSION_3
                   : i < VERSION_4_SETTINGS ? VERSION_4
                   : i < VERSION_5_SETTINGS ? VERSION_5
                                            : VERSION_6;
    return VERSION_3;  // settings written out
}

bool readFull(ByteSource& in, uint8_t* buf, size_t n) {
    for (size_t got = 0; got < n;) {
        long k = in.read(buf + got, n - got);
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

// Settings laid out as from offset 6 of a version-1 (18 bytes) or version-2
// (22 bytes) header; false when a value is out of range. Flag bit 2 only
// in a version-3 record (v3).
bool parseSettings(const uint8_t* h, bool v2, bool v3, ModelParams& p) {
    p.lazyMode = h[0];
    p.hashBits = h[1];
    p.chain = static_cast<uint16_t>(get16(h + 2));
    p.good = static_cast<uint16_t>(get16(h + 4));
    p.lazy = static_cast<uint16_t>(get16(h + 6));
    p.nice = static_cast<uint16_t>(get16(h + 8));
    p.maxDist = static_cast<uint16_t>(get16(h + 10));
    p.tooFar = static_cast<uint16_t>(get16(h + 12));
    p.split = get32(h + 14);
    p.minMatch = 3;
    if (v2) {
        const uint8_t* x = h + 18;
        p.minMatch = x[0];
        p.hashMode = x[1];
        p.blockMinMatch = x[2] & 1;
        p.sameDistance = x[2] & 2;
        p.farShortest = x[2] & 4;
        if (p.minMatch < 3 || p.minMatch > 4 || p.hashMode > 2 || x[2] > (v3 ? 7 : 3) || x[3] != 0) return false;
    }
    return p.lazyMode <= 1 && p.hashBits >= 8 && p.hashBits <= 16 && p.chain >= 1 &&
           p.chain <= 4096 && p.maxDist >= 1 && p.maxDist <= 32768 && p.split >= 1 &&
           p.split <= BLOCK_TOKEN_LIMIT;
}

// Ok, NewerRecord (a later version of the same magic and container) or
// BadCorrections. `version` receives the record's version.
Result readRecordHeader(ByteSource& in, uint8_t container, ModelParams& p, uint8_t& version) {
    uint8_t h[RECORD_HEADER_2];
    if (!readFull(in, h, RECORD_PREFIX)) return Result::BadCorrections;
    if (memcmp(h, MAGIC, 4) != 0 || h[4] == 0 || h[5] != container) return Result::BadCorrections;
    version = h[4];
    if (version > VERSION_6) return Result::NewerRecord;
    if (version < VERSION_3) {
        size_t size = version == VERSION_1 ? RECORD_HEADER : RECORD_HEADER_2;
        if (!readFull(in, h + RECORD_PREFIX, size - RECORD_PREFIX)) return Result::BadCorrections;
        return parseSettings(h + RECORD_PREFIX, version == VERSION_2, false, p) ? Result::Ok : Result::BadCorrections;
    }
    uint8_t index;
    if (!readFull(in, &index, 1)) return Result::BadCorrections;
    if (index == EXPLICIT) {
        if (!readFull(in, h + RECORD_PREFIX, RECORD_HEADER_2 - RECORD_PREFIX)) return Result::BadCorrections;
        return parseSettings(h + RECORD_PREFIX, true, true, p) ? Result::Ok : Result::BadCorrections;
    }
    const std::vector<ModelParams>& known = presets();
    size_t assigned = version == VERSION_3   ? VERSION_3_SETTINGS
                      : version == VERSION_4 ? VERSION_4_SETTINGS
                      : version == VERSION_5 ? VERSION_5_SETTINGS
                                             : known.size();
    if ((index & EXPLICIT) >= assigned) return Result::BadCorrections;
    p = known[index & EXPLICIT];
    p.sameDistance = index & SAME_DISTANCE;
    return Result::Ok;
}

// The data of one member: at most `left` bytes of the data, with their CRC-32.
class MemberSource : public ByteSource {
public:
    MemberSource(ByteSource& src, uint64_t left) : src_(src), left_(left) {}
    long read(uint8_t* buf, size_t n) override {
        if (n > left_) n = static_cast<size_t>(left_);
        if (n == 0) return 0;
        long r = src_.read(buf, n);
        if (r > 0) {
            crc_ = crc32(crc_, buf, static_cast<uInt>(r));
            left_ -= static_cast<uint64_t>(r);
            read_ += static_cast<uint64_t>(r);
        }
        return r;
    }
    uint64_t left() const { return left_; }
    uint64_t bytesRead() const { return read_; }
    uint32_t crc() const { return static_cast<uint32_t>(crc_); }
private:
    ByteSource& src_;
    uint64_t left_, read_ = 0;
    uLong crc_ = crc32(0, nullptr, 0);
};

// The header bytes of a gzip member as published.
Result readGzipHeader(InputBuffer& in, std::string& hdr) {
    hdr.clear();
    auto take = [&](int n) {
        for (int i = 0; i < n; ++i) {
            int c = in.get();
            if (c < 0) return false;
            hdr.push_back(static_cast<char>(c));
        }
        return true;
    };
    auto zeroEnded = [&]() {
        for (;;) {
            int c = in.get();
            if (c < 0 || hdr.size() > GZIP_HEADER_LIMIT) return false;
            hdr.push_back(static_cast<char>(c));
            if (c == 0) return true;
        }
    };
    if (!take(10)) return Result::BadStream;
    const uint8_t* h = reinterpret_cast<const uint8_t*>(hdr.data());
    if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || (h[3] & 0xE0)) return Result::BadStream;
    int flags = h[3];
    if (flags & 4) {
        if (!take(2)) return Result::BadStream;
        int xlen = static_cast<uint8_t>(hdr[10]) | static_cast<uint8_t>(hdr[11]) << 8;
        if (!take(xlen)) return Result::BadStream;
    }
    if ((flags & 8) && !zeroEnded()) return Result::BadStream;
    if ((flags & 16) && !zeroEnded()) return Result::BadStream;
    if ((flags & 2) && !take(2)) return Result::BadStream;
    return Result::Ok;
}

// Decodes a raw stream without coding it: its data length.
Result scanStream(InputBuffer& in, int64_t& length) {
    Decoder dec(in);
    BlockHead head;
    std::vector<uint32_t> tokens;
    int64_t pos = 0;
    uint8_t buf[4096];
    for (;;) {
        Result r = dec.readBlock(head, tokens, BLOCK_TOKEN_LIMIT, pos);
        if (r != Result::Ok) return r;
        if (head.type == 0) {
            for (uint32_t left = head.storedLength; left;) {
                uint32_t n = left < sizeof buf ? left : sizeof buf;
                if (!dec.storedBytes(buf, n)) return Result::BadStream;
                left -= n;
            }
            pos += head.storedLength;
        }
        for (uint32_t t : tokens) pos += tokenLength(t);
        if (head.final) break;
    }
    int count;
    dec.finish(&count);
    length = pos;
    return Result::Ok;
}

struct GzipLayout {
    std::vector<std::string> headers;
    std::vector<int64_t> lengths;
    std::string trailing;
};

Result scanGzip(ByteSource& gz, GzipLayout& g) {
    auto in = std::make_unique<InputBuffer>(gz);
    for (;;) {
        std::string hdr;
        Result r = readGzipHeader(*in, hdr);
        if (r != Result::Ok) return r;
        int64_t len;
        r = scanStream(*in, len);
        if (r != Result::Ok) return r;
        for (int i = 0; i < 8; ++i)
            if (in->get() < 0) return Result::BadStream;
        g.headers.push_back(hdr);
        g.lengths.push_back(len);
        if (g.headers.size() > MEMBER_LIMIT) return Result::TooLarge;
        int a = in->get();
        if (a < 0) break;
        int b = in->get();
        if (a == 0x1f && b == 0x8b) { in->unget(2); continue; }
        in->unget(b < 0 ? 1 : 2);
        for (int c; (c = in->get()) >= 0;) {
            if (g.trailing.size() >= TRAILING_LIMIT) return Result::TooLarge;
            g.trailing.push_back(static_cast<char>(c));
        }
        break;
    }
    return in->error() ? Result::IoError : Result::Ok;
}

// The usual gzip header values of a compact record: the header 1f 8b 08 00,
// a zero time, then one of these extra-flag and OS bytes (the last index:
// the byte follows).
const uint8_t COMMON_XFL[3] = {0, 2, 4};
const uint8_t COMMON_OS[7] = {3, 255, 19, 0, 11, 7, 1};

struct GzContexts {
    Prob more, number[4][64], trailerSame;
    Prob headerSame, headerCommon, xfl[4], os[8], toEnd, noTrailing;
    explicit GzContexts(bool compact) {
        if (!compact) return;
        for (Prob* p : {&trailerSame, &headerCommon, &toEnd, &noTrailing}) p->p = 4096;  // usually 1
        more.p = 61440;                                                                // usually 0
    }
};

template <class C>
void codeBytes(C& c, std::string& s) {
    for (char& ch : s) ch = static_cast<char>(c.raw(8, static_cast<uint8_t>(ch)));
}

// One entry of a short list: its index coded with a 2^bits tree, the last
// index followed by the value itself.
template <class C>
uint8_t codeListed(C& c, Prob* tree, int bits, const uint8_t* list, uint8_t v) {
    uint32_t n = (1u << bits) - 1, i = 0;
    while (i < n && list[i] != v) ++i;
    i = codeTree(c, tree, bits, i);
    return i < n ? list[i] : static_cast<uint8_t>(c.raw(8, v));
}

// A member's header bytes: in a compact record, the same as the previous
// member's, or the common form, else (and always before version 3) its
// length and bytes.
template <class C>
Result codeHeaderBytes(C& c, GzContexts& g, bool compact, std::string& hdr, const std::string& prev) {
    if (compact) {
        if (!prev.empty() && c.bit(g.headerSame, hdr == prev)) {
            hdr = prev;
            return Result::Ok;
        }
        static const uint8_t START[8] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0};
        bool common = C::encoding && hdr.size() == 10 && memcmp(hdr.data(), START, 8) == 0;
        if (c.bit(g.headerCommon, common)) {
            uint8_t x = C::encoding ? static_cast<uint8_t>(hdr[8]) : 0, o = C::encoding ? static_cast<uint8_t>(hdr[9]) : 0;
            x = codeListed(c, g.xfl, 2, COMMON_XFL, x);
            o = codeListed(c, g.os, 3, COMMON_OS, o);
            hdr.assign(reinterpret_cast<const char*>(START), 8);
            hdr.push_back(static_cast<char>(x));
            hdr.push_back(static_cast<char>(o));
            return Result::Ok;
        }
    }
    uint64_t hl = codeNumber(c, g.number[0], hdr.size());
    if (hl > GZIP_HEADER_LIMIT || c.failed()) return Result::BadCorrections;
    hdr.resize(static_cast<size_t>(hl));
    codeBytes(c, hdr);
    return Result::Ok;
}

// Codes a whole record body (both directions). Maker: `in` is the published
// file, layout from the scan; rebuild: `out` receives the file. `compact`:
// the body of a version-3 or 4 record. A trial (stopAfter >= 0) may give up
// above giveUpAbove bytes of record (see Contexts), and may take the first
// member's blocks from `replay`.
template <class C>
Result codeFile(C& c, bool compact, bool gzip, const ModelParams& prm, ByteSource& data, InputBuffer* in,
                const GzipLayout* layout, BitWriter* out, int64_t stopAfter, MakeStats* stats,
                uint64_t giveUpAbove = 0, const BlockCache* replay = nullptr) {
    const bool enc = C::encoding;
    GzContexts g(compact);
    std::unique_ptr<Contexts, void (*)(Contexts*)> ctx(newContexts(compact), deleteContexts);
    ctx->giveUpAbove = giveUpAbove;
    std::string prevHdr;
    for (size_t m = 0;; ++m) {
        if (gzip) {
            unsigned more = enc ? m < layout->headers.size() : 0;
            if (m > 0 && !c.bit(g.more, more)) break;
            if (m >= MEMBER_LIMIT) return Result::BadCorrections;
        } else if (m > 0) {
            break;
        }
        std::string hdr;
        int64_t len = -1;
        bool toEnd = !gzip;
        if (gzip) {
            if (enc) {
                Result r = readGzipHeader(*in, hdr);
                if (r != Result::Ok) return r;
                len = layout->lengths[m];
            }
            Result r = codeHeaderBytes(c, g, compact, hdr, prevHdr);
            if (r != Result::Ok) return r;
            prevHdr = hdr;
            if (!enc) out->putBytes(reinterpret_cast<const uint8_t*>(hdr.data()), hdr.size());
            // A compact record marks the member that holds the rest of the data.
            if (compact) toEnd = c.bit(g.toEnd, enc && m + 1 == layout->headers.size());
            if (!toEnd) {
                uint64_t dl = codeNumber(c, g.number[1], static_cast<uint64_t>(len));
                if (dl > (uint64_t(1) << 48)) return Result::BadCorrections;
                len = static_cast<int64_t>(dl);
            }
        } else if (enc) {
            len = layout->lengths[0];
        }
        // The maker knows each member's length; the data must end with the last.
        MemberSource ms(data, toEnd && !enc ? UINT64_MAX : static_cast<uint64_t>(len));
        auto win = std::make_unique<Window>(ms, prm.parse ? PARSE_WINDOW : 0);
        std::unique_ptr<Decoder> dec;
        if (enc) dec = std::make_unique<Decoder>(*in, m == 0 ? replay : nullptr);
        Result r = codeStream(c, *ctx, prm, *win, dec.get(), out, len, stopAfter, stats);
        if (r != Result::Ok) return r;
        if (stopAfter >= 0 || ctx->abandoned) return Result::Ok;  // a trial that ended early
        if (!toEnd && ms.left()) return enc ? Result::DataMismatch : Result::BadCorrections;
        if (!gzip) break;
        uint8_t tr[8] = {}, mine[8];
        uint32_t crc = ms.crc(), size = static_cast<uint32_t>(ms.bytesRead());
        for (int i = 0; i < 4; ++i) { mine[i] = uint8_t(crc >> 8 * i); mine[4 + i] = uint8_t(size >> 8 * i); }
        if (enc)
            for (int i = 0; i < 8; ++i) {
                int b = in->get();
                if (b < 0) return Result::BadStream;
                tr[i] = static_cast<uint8_t>(b);
            }
        if (c.bit(g.trailerSame, memcmp(tr, mine, 8) == 0)) memcpy(tr, mine, 8);
        else for (int i = 0; i < 8; ++i) tr[i] = static_cast<uint8_t>(c.raw(8, tr[i]));
        if (!enc) out->putBytes(tr, 8);
        if (c.failed()) return Result::BadCorrections;
    }
    if (gzip) {
        std::string trailing = enc ? layout->trailing : std::string();
        uint64_t n = 0;
        if (!compact || !c.bit(g.noTrailing, trailing.empty())) n = codeNumber(c, g.number[2], trailing.size());
        if (n > TRAILING_LIMIT || c.failed()) return Result::BadCorrections;
        trailing.resize(static_cast<size_t>(n));
        codeBytes(c, trailing);
        if (!enc) out->putBytes(reinterpret_cast<const uint8_t*>(trailing.data()), trailing.size());
    }
    // The data must end with the last member.
    uint8_t probe;
    long extra = data.read(&probe, 1);
    if (extra < 0) return Result::IoError;
    if (extra > 0) return enc ? Result::DataMismatch : Result::BadCorrections;
    if (c.failed()) return Result::BadCorrections;
    return Result::Ok;
}

// Passes writes on to `out`, holding the first `limit` bytes back: until
// then the bytes can be dropped instead.
class HeldSink : public ByteSink {
public:
    HeldSink(ByteSink& out, size_t limit) : out_(out), limit_(limit) {}
    bool write(const uint8_t* p, size_t n) override {
        if (!holding_) return out_.write(p, n);
        held_.append(reinterpret_cast<const char*>(p), n);
        return held_.size() <= limit_ || release();
    }
    bool holding() const { return holding_; }
    // Forgets what is held; later writes pass on.
    void drop() {
        held_.clear();
        holding_ = false;
    }
    // Writes what is held; later writes pass on. False when `out` failed.
    bool release() {
        bool ok = held_.empty() || out_.write(reinterpret_cast<const uint8_t*>(held_.data()), held_.size());
        drop();
        return ok;
    }
private:
    ByteSink& out_;
    size_t limit_;
    std::string held_;
    bool holding_ = true;
};
constexpr size_t HELD_RECORD_LIMIT = size_t(4) << 20;
constexpr uint64_t SIBLING_MISS_RATE = 5000;

// A later setting that predicts what the setting of index i predicts on
// most data and more where it departs (0: none): Node's own hash for the
// plain multiplicative one or zlib's shift hash with shortest match 4,
// which predict text alike (37, 19 -> 103; 36, 18 -> 104); taken-back
// insertions for zlib-ng's levels 6 and 5 (92, 97 -> 101, 102).
size_t laterSibling(size_t i) {
    switch (i) {
    case 19:
    case 37: return 103;
    case 18:
    case 36: return 104;
    case 92: return 101;
    case 97: return 102;
    default: return 0;
    }
}

Result makeFile(bool gzip, ByteSource& file, ByteSource& data, ByteSink& out, MakeStats* stats) {
    GzipLayout layout;
    Result r;
    if (gzip) {
        r = scanGzip(file, layout);
    } else {
        auto in = std::make_unique<InputBuffer>(file);
        int64_t len;
        r = scanStream(*in, len);
        layout.lengths.push_back(len);
    }
    if (r != Result::Ok) return r;
    // Try each setting on a short prefix, the best few of them on a longer
    // one; keep the one with the smallest record. A trial that departs from
    // its model and grows past the size that could still win gives up: the
    // choice is the same as if it had run to its end.
    std::vector<ModelParams> all = presets();
    // The blocks the trials read, decoded once.
    BlockCache cache;
    {
        if (!file.rewind()) return Result::IoError;
        auto in = std::make_unique<InputBuffer>(file);
        std::string hdr;
        if (gzip && (r = readGzipHeader(*in, hdr)) != Result::Ok) return r;
        if ((r = cacheBlocks(*in, TRIAL_BYTES, cache)) != Result::Ok) return r;
    }
    bool tokensExact = false;  // the last trial's tokens and headers were all predicted
    auto trial = [&](size_t i, int64_t bytes, uint64_t bound, uint64_t& size, bool& exact) {
        if (!file.rewind() || !data.rewind()) return Result::IoError;
        auto in = std::make_unique<InputBuffer>(file);
        std::string body;
        RangeEncoder e(body, nullptr, true);
        MakeStats st;
        Result t = codeFile(e, true, gzip, all[i], data, in.get(), &layout, nullptr, bytes, &st, bound, &cache);
        e.finish();
        size = st.abandoned ? UINT64_MAX : body.size();
        exact = !st.abandoned && st.tokenMisses == 0 && st.headerMisses == 0 && st.splitMisses == 0;
        tokensExact = !st.abandoned && st.tokenMisses == 0 && st.headerMisses == 0;
        return t;
    };
    // Every setting is tried on a first prefix; those whose records there
    // are among the SHORT_TRIAL_SIZES smallest sizes on a longer one, the
    // best LONG_TRIALS of these on the longest. A setting exact on a
    // prefix goes on to the next one at once: exact on the longest, it ends
    // the search.
    std::vector<std::pair<uint64_t, size_t>> first, ranked;
    std::vector<bool> longDone(all.size(), false);
    size_t best = 0;
    uint64_t bestSize = UINT64_MAX;
    bool bestExact = false;
    // The size a trial must stay under to be among the best `keep` sizes of
    // the trials so far (distinct sizes only when `distinct`; those given up
    // do not count): 0 while there are fewer.
    auto boundOf = [](const std::vector<std::pair<uint64_t, size_t>>& results, size_t keep, bool distinct) -> uint64_t {
        std::vector<uint64_t> sizes;
        for (const auto& r : results)
            if (r.first != UINT64_MAX) sizes.push_back(r.first);
        if (distinct) {
            std::sort(sizes.begin(), sizes.end());
            sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
        }
        if (sizes.size() < keep) return 0;
        std::nth_element(sizes.begin(), sizes.begin() + (keep - 1), sizes.end());
        return sizes[keep - 1];
    };
    // The longer trials of setting i once it is among the best on the first prefix.
    auto tryLonger = [&](size_t i) {
        uint64_t size;
        bool exact;
        Result t = trial(i, SHORT_TRIAL_BYTES, boundOf(ranked, LONG_TRIALS, false), size, exact);
        if (t != Result::Ok) return t;
        ranked.push_back({exact ? 0 : size, i});
        if (!exact) return Result::Ok;
        if ((t = trial(i, TRIAL_BYTES, 0, size, exact)) != Result::Ok) return t;
        longDone[i] = true;
        if (size < bestSize) { bestSize = size; best = i; }
        // Every token and header predicted, blocks that end elsewhere: no
        // other setting can do better than by the block ends.
        if (exact || tokensExact) bestExact = true;
        ranked.back().first = size;
        return Result::Ok;
    };
    for (size_t i = 0; i < all.size() && !bestExact; ++i) {
        uint64_t size;
        bool exact;
        Result t = trial(i, FIRST_TRIAL_BYTES, boundOf(first, SHORT_TRIAL_SIZES, true), size, exact);
        if (t != Result::Ok) return t;
        first.push_back({exact ? 0 : size, i});
        if (exact && (t = tryLonger(i)) != Result::Ok) return t;
    }
    const uint64_t firstBound = boundOf(first, SHORT_TRIAL_SIZES, true);
    for (const auto& f : first) {
        if (bestExact) break;
        if (f.first == 0 || (firstBound && f.first > firstBound)) continue;
        Result t = tryLonger(f.second);
        if (t != Result::Ok) return t;
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const std::pair<uint64_t, size_t>& a, const std::pair<uint64_t, size_t>& b) {
                         return a.first < b.first;
                     });
    if (ranked.size() > LONG_TRIALS) ranked.resize(LONG_TRIALS);
    for (const auto& cand : ranked) {
        if (bestExact) break;
        if (longDone[cand.second]) continue;
        uint64_t size;
        bool exact;
        Result t = trial(cand.second, TRIAL_BYTES, bestSize == UINT64_MAX ? 0 : bestSize, size, exact);
        if (t != Result::Ok) return t;
        if (size < bestSize || (size == bestSize && cand.second < best)) { bestSize = size; best = cand.second; }
        if (exact) { best = cand.second; bestExact = true; }
    }
    // Missed matches coded against the predicted distance, when that is smaller.
    ModelParams chosen = all[best];
    if (!bestExact && !chosen.parse) {
        all.push_back(chosen);
        all.back().sameDistance = true;
        uint64_t size;
        bool exact;
        Result t = trial(all.size() - 1, TRIAL_BYTES, bestSize, size, exact);
        if (t != Result::Ok) return t;
        if (size < bestSize) chosen = all.back();
    }
    // The record of the chosen settings is held back while small: when the
    // stream departs from them past the trials, a later setting that
    // predicts the same on the trials' data may do better (laterSibling).
    auto code = [&](const ModelParams& prm, ByteSink& sink, MakeStats& st, uint64_t& size) {
        if (!file.rewind() || !data.rewind()) return Result::IoError;
        std::string head = recordHeader(gzip ? 1 : 0, prm, recordVersion(prm));
        if (!sink.write(reinterpret_cast<const uint8_t*>(head.data()), head.size())) return Result::IoError;
        auto in = std::make_unique<InputBuffer>(file);
        std::string body;
        RangeEncoder e(body, &sink, true);
        Result t = codeFile(e, true, gzip, prm, data, in.get(), &layout, nullptr, -1, &st);
        if (t != Result::Ok) return t;
        if (!e.finish()) return Result::IoError;
        st.compressedBytes = in->consumed();
        size = e.written() + head.size();
        st.correctionBytes = size;
        st.model = describe(prm);
        return Result::Ok;
    };
    HeldSink held(out, HELD_RECORD_LIMIT);
    MakeStats local;
    uint64_t size = 0;
    if ((r = code(chosen, held, local, size)) != Result::Ok) return r;
    // Worth a second pass when at least one token in SIBLING_MISS_RATE departed.
    size_t sibling = laterSibling(best);
    if (held.holding() && local.tokenMisses > 0 && local.tokenMisses * SIBLING_MISS_RATE >= local.tokens && sibling) {
        // Coded in memory, given up once larger than the record held.
        ModelParams other = all[sibling];
        other.sameDistance = chosen.sameDistance;
        MakeStats st;
        if (!file.rewind() || !data.rewind()) return Result::IoError;
        auto in = std::make_unique<InputBuffer>(file);
        std::string head = recordHeader(gzip ? 1 : 0, other, recordVersion(other)), body;
        RangeEncoder e(body, nullptr, true);
        if ((r = codeFile(e, true, gzip, other, data, in.get(), &layout, nullptr, -1, &st, size)) != Result::Ok)
            return r;
        e.finish();
        if (!st.abandoned && head.size() + body.size() < size) {
            held.drop();
            if (!out.write(reinterpret_cast<const uint8_t*>(head.data()), head.size()) ||
                !out.write(reinterpret_cast<const uint8_t*>(body.data()), body.size()))
                return Result::IoError;
            st.compressedBytes = in->consumed();
            st.correctionBytes = head.size() + body.size();
            st.model = describe(other);
            local = st;
        }
    }
    if (!held.release()) return Result::IoError;
    if (stats) *stats = local;
    return Result::Ok;
}

Result rebuildFile(bool gzip, ByteSource& record, ByteSource& data, ByteSink& out) {
    ModelParams prm;
    uint8_t version = 0;
    Result h = readRecordHeader(record, gzip ? 1 : 0, prm, version);
    if (h != Result::Ok) return h;
    bool compact = version >= VERSION_3;
    RangeDecoder d(record, compact);
    auto w = std::make_unique<BitWriter>(out);
    Result r = codeFile(d, compact, gzip, prm, data, nullptr, nullptr, w.get(), -1, nullptr);
    if (r != Result::Ok) return r;
    return w->flush() ? Result::Ok : Result::IoError;
}

}  // namespace

const std::vector<ModelParams>& knownSettings() { return presets(); }

Result makeRaw(ByteSource& compressed, ByteSource& data, ByteSink& out, MakeStats* stats) {
    return makeFile(false, compressed, data, out, stats);
}
Result rebuildRaw(ByteSource& record, ByteSource& data, ByteSink& out) {
    return rebuildFile(false, record, data, out);
}
Result makeGzip(ByteSource& gz, ByteSource& data, ByteSink& out, MakeStats* stats) {
    return makeFile(true, gz, data, out, stats);
}
Result rebuildGzip(ByteSource& record, ByteSource& data, ByteSink& out) {
    return rebuildFile(true, record, data, out);
}

}  // namespace recon
