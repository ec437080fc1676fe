// What copies from the already written part of NEW would save, measured
// with the same coder as today's patches.
//
//     segdiff_newcopies DELTA NEW [MIN_COPY]
//
// DELTA is a segdiff delta of NEW (version 1: copies from OLD only). Every
// literal run of it is searched for stretches of at least MIN_COPY bytes
// that occur earlier in NEW (in whatever part, copied or literal); each such
// stretch becomes a record of its own, as a format with copies from the
// written part of NEW would code it (12 bytes: the distance back, the
// literal length before it, its length), and leaves the literal data. The
// rewritten delta is the same layout otherwise. Prints the sizes after
// bzip2 -9 of the delta as it is and as rewritten, the records added and
// the literal bytes they take out.
//
// NEW is indexed on KEY bytes at every position (every INDEX_STEP-th above
// DENSE_LIMIT), so stretches of at least KEY bytes (KEY + INDEX_STEP - 1)
// are found; MIN_COPY (default 32) is the shortest copy taken.
#include <bzlib.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t KEY = 16;
constexpr uint32_t INDEX_STEP = 8;
constexpr uint64_t DENSE_LIMIT = 64ull << 20;
constexpr int DEPTH = 16;
uint64_t MIN_COPY = 32;
uint32_t step = 1;

struct Mapped {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
};

Mapped mapFile(const char* path) {
    Mapped m;
    int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::perror(path);
        std::exit(1);
    }
    m.size = static_cast<uint64_t>(st.st_size);
    if (m.size > 0) {
        void* p = mmap(nullptr, m.size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            std::perror(path);
            std::exit(1);
        }
        m.data = static_cast<const uint8_t*>(p);
    }
    close(fd);
    return m;
}

uint32_t le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void putU32(std::string& s, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

uint64_t bzip2Size(const std::string& bytes) {
    if (bytes.empty()) return 0;
    std::vector<char> out(bytes.size() + bytes.size() / 100 + 1024);
    unsigned int size = static_cast<unsigned int>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(bytes.data()),
                                 static_cast<unsigned int>(bytes.size()), 9, 0, 0) != BZ_OK) {
        std::fprintf(stderr, "bzip2 failed\n");
        std::exit(1);
    }
    return size;
}

struct Index {
    const Mapped& text;
    int bits = 10;
    std::vector<uint32_t> heads, links;
    uint64_t indexed = 0;  // positions below this (in steps) are in the index

    explicit Index(const Mapped& t) : text(t) {
        while ((uint64_t{1} << bits) < t.size / step && bits < 30) ++bits;
        heads.assign(uint64_t{1} << bits, 0);
        links.assign(t.size / step + 1, 0);
    }
    uint64_t slot(const uint8_t* p) const {
        uint64_t h = 0;
        for (uint32_t k = 0; k < KEY; k += 8) {
            uint64_t w;
            std::memcpy(&w, p + k, 8);
            h = (h ^ w) * 0x9E3779B97F4A7C15ull;
        }
        return h >> (64 - bits);
    }
    // Adds every indexed position whose key ends at or before end.
    void growTo(uint64_t end) {
        while (indexed * step + KEY <= end) {
            uint64_t s = slot(text.data + indexed * step);
            links[indexed] = heads[s];
            heads[s] = static_cast<uint32_t>(indexed + 1);
            ++indexed;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: segdiff_newcopies DELTA NEW [MIN_COPY]\n");
        return 1;
    }
    if (argc == 4) MIN_COPY = std::strtoull(argv[3], nullptr, 10);
    Mapped delta = mapFile(argv[1]), text = mapFile(argv[2]);
    if (text.size > DENSE_LIMIT) step = INDEX_STEP;
    if (delta.size < 18 || std::memcmp(delta.data, "SGD", 3) != 0) {
        std::fprintf(stderr, "not a segdiff delta\n");
        return 1;
    }
    const uint32_t count = le32(delta.data + 14);
    const uint8_t* rec = delta.data + 18;
    std::string records, literals;
    uint64_t pos = 0, added = 0, taken = 0;
    Index index(text);

    // Splits the literal run [from, to) of NEW into literal data and copies
    // from before it; the last piece of literal data is returned through
    // pending, for the record that ends the run.
    auto split = [&](uint64_t from, uint64_t to, uint64_t& pending) {
        uint64_t litStart = from, p = from;
        while (p + KEY <= to) {
            index.growTo(p);
            uint64_t bestLen = 0, bestFrom = 0;
            uint32_t e = index.heads[index.slot(text.data + p)];
            for (int n = 0; e != 0 && n < DEPTH; ++n, e = index.links[e - 1]) {
                uint64_t q = static_cast<uint64_t>(e - 1) * step;
                uint64_t len = 0;
                while (p + len < to && text.data[q + len] == text.data[p + len]) ++len;
                if (len > bestLen) {
                    bestLen = len;
                    bestFrom = q;
                }
            }
            if (bestLen < MIN_COPY) {
                ++p;
                continue;
            }
            // Extend backwards into the literal data not yet coded.
            while (p > litStart && bestFrom > 0 && text.data[bestFrom - 1] == text.data[p - 1]) {
                --p;
                --bestFrom;
                ++bestLen;
            }
            putU32(records, static_cast<uint32_t>(-static_cast<int64_t>(p - bestFrom)));
            putU32(records, static_cast<uint32_t>(p - litStart));
            putU32(records, static_cast<uint32_t>(bestLen));
            literals.append(reinterpret_cast<const char*>(text.data) + litStart, p - litStart);
            ++added;
            taken += bestLen;
            p += bestLen;
            litStart = p;
        }
        pending = litStart;
    };

    for (uint32_t i = 0; i < count; ++i, rec += 12) {
        const uint32_t skip = le32(rec), lit = le32(rec + 4), copy = le32(rec + 8);
        uint64_t litStart = pos;
        if (lit > 0) split(pos, pos + lit, litStart);
        putU32(records, skip);
        putU32(records, static_cast<uint32_t>(pos + lit - litStart));
        putU32(records, copy);
        literals.append(reinterpret_cast<const char*>(text.data) + litStart, pos + lit - litStart);
        pos += static_cast<uint64_t>(lit) + copy;
    }
    uint64_t tailStart = pos;
    if (pos < text.size) split(pos, text.size, tailStart);
    literals.append(reinterpret_cast<const char*>(text.data) + tailStart, text.size - tailStart);

    std::string before(reinterpret_cast<const char*>(delta.data), delta.size);
    std::string after(reinterpret_cast<const char*>(delta.data), 18);
    after += records;
    after += literals;
    std::printf("%llu %llu %llu %llu\n", static_cast<unsigned long long>(bzip2Size(before)),
                static_cast<unsigned long long>(bzip2Size(after)), static_cast<unsigned long long>(added),
                static_cast<unsigned long long>(taken));
    return 0;
}
