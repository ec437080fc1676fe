// The table of package kinds and the choice of a kind by file-name ending.
#include "driver/options.h"
#include "package/kinds.h"
#include "package/package.h"

namespace {

// "bz2" and "gz" carry no dot, so any name ending in those letters matches, e.g. "a.tar.gz",
// "a.tgz", "a.tbz2"; the xz and zstd lists name whole endings. A nullptr ends each list.
const char* const BZIP2_ENDINGS[] = {"bz2", nullptr};
const char* const GZIP_ENDINGS[] = {"gz", nullptr};
const char* const XZ_ENDINGS[] = {".tar.xz", ".txz", nullptr};
const char* const ZSTD_ENDINGS[] = {".tar.zst", ".tzst", nullptr};

// Rows with endings are matched in this order.
const PackageKind KINDS[] = {
    {KIND_BZIP2, "bzip2", BZIP2_ENDINGS, decompressBzip2, characteriseBzip2, recompressBzip2, true},
    {KIND_GZIP, "gzip", GZIP_ENDINGS, decompressGzip, characteriseGzip, recompressGzip, true},
    {KIND_XZ, "xz", XZ_ENDINGS, decompressXz, characteriseXz, recompressXz, false, true},
    {KIND_ZSTD, "zstd", ZSTD_ENDINGS, decompressZstd, characteriseZstd, recompressZstd, false, true},
    {KIND_BZIP2_OLD, "bzip2_old", nullptr, nullptr, nullptr, recompressBzip2Old, true},
    {KIND_GZIP_ZLIB, "gzip_zlib", nullptr, decompressGzip, nullptr, recompressGzipZlib, false},
    {KIND_GZIP_RSYNCABLE, "gzip_rsyncable", nullptr, decompressGzip, nullptr,
     recompressGzipRsyncable, false},
    {KIND_GZIP_PIGZ, "gzip_pigz", nullptr, decompressGzip, nullptr, recompressGzipPigz, false},
    {KIND_GZIP_RECON, "gzip_recon", nullptr, decompressGzip, nullptr, recompressGzipRecon, false},
    {KIND_TAR, "tar", nullptr, decompressTar, characteriseTar, recompressTar, false},
};

// Endings that end the run, checked after the kinds' own: "bz2" and "gz"
// come first, so .tbz2 and .tgz are packages while .gzip is refused. Only
// ".Z" carries its dot.
struct RefusedEnding {
    const char* ending;
    const char* message;
};
const RefusedEnding REFUSED[] = {
    {"zip", "zip files are unsupported (pardon the pun!)"},
    {"lzw", "lzw files are not supported"},
    {".Z", ".Z compression not supported"},
};

}  // namespace

// The size test comes first so that text.size() - ending.size() cannot wrap. For "a.tgz" and "gz":
// 5 >= 2, then the two bytes from offset 3 are compared. Matching is case-sensitive.
bool endsWith(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() &&
           text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// Linear walk of KINDS: the first row with the code wins, nullptr when none has it.
const PackageKind* findKind(uint32_t code) {
    for (const PackageKind& kind : KINDS)
        if (kind.code == code) return &kind;
    return nullptr;
}

namespace {

const RefusedEnding* refusedEnding(const std::string& fileName) {
    for (const RefusedEnding& refused : REFUSED)
        if (endsWith(fileName, refused.ending)) return &refused;
    return nullptr;
}

const PackageKind* kindWithEnding(const std::string& fileName) {
    for (const PackageKind& kind : KINDS) {
        // Rows whose endings is nullptr (bzip2_old, the gzip encoder kinds, tar) are skipped, so
        // only a recorded code chooses them.
        for (const char* const* e = kind.endings; e && *e; ++e)
            if (endsWith(fileName, *e)) return &kind;
    }
    return nullptr;
}

}  // namespace

const PackageKind& kindForFileName(const std::string& fileName) {
    if (const PackageKind* kind = kindWithEnding(fileName)) return *kind;
    // For "src.zip", no kind ending matches and "zip" is refused, so the run ends. "a.TGZ" matches
    // neither table, since matching is case-sensitive, and becomes tar.
    if (const RefusedEnding* refused = refusedEnding(fileName)) errorExit(refused->message);
    // findKind cannot return nullptr here, since KINDS holds a KIND_TAR row.
    return *findKind(KIND_TAR);
}

const PackageKind* kindByEnding(const std::string& fileName) {
    if (const PackageKind* kind = kindWithEnding(fileName)) return kind;
    // Same order as kindForFileName: a refused ending gives nullptr before tar is chosen.
    return refusedEnding(fileName) ? nullptr : findKind(KIND_TAR);
}
