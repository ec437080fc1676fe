// Fuzzes the bzip2 decompression block by block against libbz2 decoding the
// same bytes stream after stream: when ours says the data decoded whole,
// libbz2 must have decoded it whole into the same bytes; otherwise ours
// gave a prefix of what libbz2 decoded before it stopped.
//
// Input: one control byte (bit 0: two threads instead of one; bit 1: a
// false block mark after every true one), then the compressed bytes.
#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bzip2/bzip2.h"
#include "memory_streams.h"

namespace {

// Decodes are not followed past this much output.
constexpr size_t OUTPUT_LIMIT = 64u << 20;

// libbz2 over the streams one after the other: true when every stream
// ended and nothing else followed. `out` gets what was decoded.
bool reference(const unsigned char* data, size_t n, std::string& out, bool& tooLarge) {
    size_t at = 0;
    std::vector<char> buffer(1 << 16);
    if (n == 0) return false;
    while (at < n) {
        bz_stream s;
        memset(&s, 0, sizeof s);
        if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return false;
        s.next_in = const_cast<char*>(reinterpret_cast<const char*>(data + at));
        s.avail_in = static_cast<unsigned>(n - at);
        int rc = BZ_OK;
        while (rc == BZ_OK) {
            s.next_out = buffer.data();
            s.avail_out = static_cast<unsigned>(buffer.size());
            unsigned before = s.avail_in;
            rc = BZ2_bzDecompress(&s);
            out.append(buffer.data(), buffer.size() - s.avail_out);
            if (out.size() > OUTPUT_LIMIT) {
                tooLarge = true;
                BZ2_bzDecompressEnd(&s);
                return false;
            }
            if (rc == BZ_OK && s.avail_in == 0 && before == 0 && s.avail_out == buffer.size())
                break;
        }
        size_t used = (n - at) - s.avail_in;
        BZ2_bzDecompressEnd(&s);
        if (rc != BZ_STREAM_END) return false;
        at += used;
    }
    return true;
}

void falseMarks(std::vector<BlockMark>& batch) {
    std::vector<BlockMark> with;
    for (size_t i = 0; i < batch.size(); ++i) {
        with.push_back(batch[i]);
        if (i + 1 < batch.size()) with.push_back({(batch[i].bit + batch[i + 1].bit) / 2, false});
    }
    batch = with;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t control = data[0];
    const unsigned char* bytes = data + 1;
    size_t n = size - 1;
    std::string expected;
    bool tooLarge = false;
    bool whole = reference(bytes, n, expected, tooLarge);
    if (tooLarge) return 0;
    testsupport::MemoryOStream out;
    bool ours = parallelBunzip2(bytes, n, out, (control & 1) ? 2 : 1,
                                (control & 2) ? falseMarks : nullptr);
    if (ours && (!whole || out.data != expected)) abort();
    if (!ours && expected.compare(0, out.data.size(), out.data) != 0) abort();
    return 0;
}
