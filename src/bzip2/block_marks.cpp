// Finding block and end magics at any bit offset, and decoding one block
// through libbz2 as a stream of its own.
#include <bzlib.h>

#include <cstring>

#include "bzip2/bzip2.h"

namespace {

constexpr uint64_t BLOCK_MAGIC = 0x314159265359ull;
constexpr uint64_t END_MAGIC = 0x177245385090ull;
constexpr uint64_t MASK48 = (1ull << 48) - 1;

// For each value of the byte after a magic's first byte, the (shift, kind)
// pairs whose magic has that value there: bit 2 * shift for a block magic,
// bit 2 * shift + 1 for an end magic. A magic starting at bit `shift` of
// byte i covers byte i + 1 whole, with its bits [8 - shift, 16 - shift).
struct SecondByteTable {
    uint16_t pairs[256] = {};
    SecondByteTable() {
        for (int shift = 0; shift < 8; ++shift) {
            pairs[(BLOCK_MAGIC >> (32 + shift)) & 0xFF] |= static_cast<uint16_t>(1u << (2 * shift));
            pairs[(END_MAGIC >> (32 + shift)) & 0xFF] |= static_cast<uint16_t>(1u << (2 * shift + 1));
        }
    }
};
const SecondByteTable SECOND_BYTE;

// Eight bytes from data + i, big-endian; missing bytes past n read as zero.
uint64_t load64(const unsigned char* data, size_t n, size_t i) {
    uint64_t w = 0;
    if (i + 8 <= n) {
        for (int k = 0; k < 8; ++k) w = (w << 8) | data[i + k];
        return w;
    }
    for (size_t k = 0; k < 8; ++k) w = (w << 8) | (i + k < n ? data[i + k] : 0);
    return w;
}

uint32_t readBits32(const unsigned char* data, uint64_t bit) {
    uint64_t w = 0;
    size_t byte = static_cast<size_t>(bit >> 3);
    for (int k = 0; k < 5; ++k) w = (w << 8) | data[byte + k];
    return static_cast<uint32_t>(w >> (8 - (bit & 7)));
}

// Appends bits to a byte buffer, most significant first.
struct BitAppender {
    std::vector<unsigned char>& bytes;
    uint64_t pending = 0;
    int count = 0;
    void put(uint64_t value, int bits) {  // bits <= 32
        pending = (pending << bits) | (value & ((1ull << bits) - 1));
        count += bits;
        while (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<unsigned char>(pending >> count));
        }
        pending &= (1ull << count) - 1;
    }
    void pad() {
        if (count) put(0, 8 - count);
    }
};

}  // namespace

void findBlockMarks(const unsigned char* data, size_t n, size_t from, size_t to,
                    std::vector<BlockMark>& out) {
    if (to > n) to = n;
    for (size_t i = from; i < to; ++i) {
        if (i + 1 >= n) break;
        uint16_t pairs = SECOND_BYTE.pairs[data[i + 1]];
        if (!pairs) continue;
        uint64_t w = load64(data, n, i);
        for (int shift = 0; shift < 8; ++shift) {
            unsigned kinds = (pairs >> (2 * shift)) & 3u;
            if (!kinds) continue;
            uint64_t bit = 8ull * i + static_cast<uint64_t>(shift);
            if (bit + 48 > 8ull * n) continue;
            uint64_t value = (w >> (16 - shift)) & MASK48;
            if ((kinds & 1u) && value == BLOCK_MAGIC) out.push_back({bit, false});
            if ((kinds & 2u) && value == END_MAGIC) out.push_back({bit, true});
        }
    }
}

bool decodeBlock(const unsigned char* data, uint64_t startBit, uint64_t endBit, int digit,
                 std::vector<unsigned char>& out, uint32_t& crc) {
    out.clear();
    // Magic (48), CRC (32), randomised bit, origPtr (24), at least.
    if (digit < 1 || digit > 9 || endBit < startBit + 48 + 32 + 25) return false;
    crc = readBits32(data, startBit + 48);
    uint64_t bits = endBit - startBit;
    std::vector<unsigned char> stream;
    stream.reserve(static_cast<size_t>(bits / 8) + 20);
    stream.push_back('B');
    stream.push_back('Z');
    stream.push_back('h');
    stream.push_back(static_cast<unsigned char>('0' + digit));
    // The block's bits, shifted to start on a byte.
    size_t first = static_cast<size_t>(startBit >> 3);
    int shift = static_cast<int>(startBit & 7);
    size_t whole = static_cast<size_t>(bits >> 3);
    if (shift == 0) {
        stream.insert(stream.end(), data + first, data + first + whole);
    } else {
        size_t at = stream.size();
        stream.resize(at + whole);
        unsigned char* to = stream.data() + at;
        const unsigned char* from = data + first;
        for (size_t k = 0; k < whole; ++k)
            to[k] = static_cast<unsigned char>((from[k] << shift) | (from[k + 1] >> (8 - shift)));
    }
    BitAppender tail{stream};
    int rest = static_cast<int>(bits & 7);
    if (rest) {
        uint64_t at = startBit + 8ull * whole;
        size_t byte = static_cast<size_t>(at >> 3);
        unsigned offset = static_cast<unsigned>(at & 7);
        unsigned value = static_cast<unsigned>(data[byte]) << 8;
        if (offset + static_cast<unsigned>(rest) > 8) value |= data[byte + 1];
        tail.put(value >> (16 - offset - static_cast<unsigned>(rest)), rest);
    }
    tail.put(END_MAGIC >> 24, 24);
    tail.put(END_MAGIC & 0xFFFFFF, 24);
    tail.put(crc, 32);
    tail.pad();

    bz_stream strm;
    memset(&strm, 0, sizeof strm);
    if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) return false;
    strm.next_in = reinterpret_cast<char*>(stream.data());
    strm.avail_in = static_cast<unsigned>(stream.size());
    out.resize(100000u * static_cast<unsigned>(digit) + 4096);
    size_t written = 0;
    int status = BZ_OK;
    while (status == BZ_OK) {
        if (written == out.size()) out.resize(out.size() * 2);
        strm.next_out = reinterpret_cast<char*>(out.data() + written);
        strm.avail_out = static_cast<unsigned>(out.size() - written);
        unsigned inBefore = strm.avail_in, outBefore = strm.avail_out;
        status = BZ2_bzDecompress(&strm);
        written = out.size() - strm.avail_out;
        // All input taken and no output made: the stream was cut short.
        if (status == BZ_OK && strm.avail_in == inBefore && strm.avail_out == outBefore) break;
    }
    bool decoded = status == BZ_STREAM_END && strm.avail_in == 0;
    BZ2_bzDecompressEnd(&strm);
    out.resize(decoded ? written : 0);
    return decoded;
}
