// Packed deltas: a delta file stored as one xz stream. The maker packs the
// deltas of the kinds whose every reader knows the packing; the applier
// unpacks any delta that begins with the xz magic before it applies it.
#include <cstdio>
#include <cstring>

#include "delta/delta.h"
#include "progress/progress.h"
#include "stream/stream.h"
#include "xz/xz.h"

namespace {

constexpr unsigned char XZ_MAGIC[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

// The packer's dictionary: preset 6's 8 MiB, or the smallest power of two
// that holds the whole delta (at least 1 MiB), so that a small delta costs
// neither side the memory of the full dictionary. (Preset 9 and its 64 MiB
// gained 0.3 % on a 68 MB delta at the same time and seven times the
// memory.)
uint32_t dictionaryFor(int64_t size) {
    uint32_t dict = 1u << 20;
    while (dict < (8u << 20) && static_cast<int64_t>(dict) < size) dict <<= 1;
    return dict;
}

}  // namespace

bool isPackedDelta(const std::string& path) {
    unsigned char head[sizeof XZ_MAGIC];
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return false;
    size_t got = fread(head, 1, sizeof head, file);
    fclose(file);
    return got == sizeof head && memcmp(head, XZ_MAGIC, sizeof head) == 0;
}

bool packDelta(const std::string& deltaPath, const std::string& packedPath) {
    int64_t size = fileSize64(deltaPath);
    if (size < 0) return false;
    ProgressStep step("packing delta", readingOf(deltaPath));
    XzSettings settings;
    settings.preset = 6;
    settings.check = 4;  // CRC64
    settings.dictSize = dictionaryFor(size);
    FileSink out(packedPath);
    return out.isOpen() && xzCompress(deltaPath, settings, out);
}

bool unpackDelta(const std::string& packedPath, const std::string& deltaPath) {
    ProgressStep step("unpacking delta", readingOf(packedPath));
    FileSink out(deltaPath);
    return out.isOpen() &&
           xzUnpackOne(packedPath, out, PACKED_DELTA_MAX, PACKED_DELTA_MEMORY);
}
