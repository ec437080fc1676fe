// Unpacking a package into a plain tar in the workspace, with the kind
// chosen by the ending of the package's file name.
#include "package/package.h"
#include "progress/progress.h"
#include "runtime/runtime.h"

namespace {

// Names the progress step after the last path component, so "/w/pkgs/a.tar.xz" gives "unpacking
// a.tar.xz"; a path with no slash is used whole.
std::string unpackingStep(const std::string& packagePath) {
    size_t slash = packagePath.rfind('/');
    return "unpacking " + (slash == std::string::npos ? packagePath : packagePath.substr(slash + 1));
}

}  // namespace

namespace {

// Runs the row's decompressor into the destination and takes the digests
// asked for.
bool runDecompressor(const PackageKind& row, const std::string& source,
                     const std::string& destination, UnpackDigests* digests) {
    // The sink computes a digest only when the caller passed a digests record and asked for it, so
    // a null record costs no hashing.
    TarSink tar(destination, digests && digests->wantTar, digests && digests->wantPackage);
    bool ok = row.decompress(source, tar);
    // finish runs even after a failed decompress, so the tar file is always ended; the digests
    // read below are only set inside finish.
    ok = tar.finish(ok);
    // The caller's digests are written only on success and are left as they were otherwise.
    if (ok && digests) {
        if (digests->wantTar) digests->tar = tar.tarDigest();
        if (digests->wantPackage) digests->package = tar.packageDigest(source);
    }
    return ok;
}

}  // namespace

bool decompressToFile(uint32_t kind, const std::string& source, const std::string& destination,
                      UnpackDigests* digests) {
    ProgressStep step(unpackingStep(source), readingOf(source));
    const PackageKind* row = findKind(kind);
    // An unknown kind, or a row with no decompressor, returns false without running anything.
    return row && row->decompress && runDecompressor(*row, source, destination, digests);
}

bool unpackPackage(const std::string& packagePath, const std::string& destination,
                   uint32_t& kind, UnpackDigests* digests) {
    const PackageKind& row = kindForFileName(packagePath);
    // The kind is stored before unpacking, so the caller learns it from the file name even when
    // the unpacking fails.
    kind = row.code;
    ProgressStep step(unpackingStep(packagePath), readingOf(packagePath));
    return runDecompressor(row, packagePath, destination, digests);
}

bool showUnpacking(const std::string& packagePath, const std::function<bool()>& wait) {
    ProgressStep step(unpackingStep(packagePath), readingOf(packagePath));
    return wait();
}

bool unpack(PackageInfo& package) {
    package.tarPath = newTempName();
    return unpackPackage(package.fullPath(), package.tarPath, package.kind);
}

bool unpackRecorded(PackageInfo& package, uint32_t recordedKind) {
    package.tarPath = newTempName();
    return unpackRecordedInto(package, recordedKind);
}

bool unpackRecordedInto(PackageInfo& package, uint32_t recordedKind, UnpackDigests* digests) {
    // Only a recorded KIND_TAR overrides the file name: the package is then run through the
    // KIND_TAR row, and its kind says so.
    if (recordedKind != KIND_TAR)
        return unpackPackage(package.fullPath(), package.tarPath, package.kind, digests);
    package.kind = KIND_TAR;
    return decompressToFile(KIND_TAR, package.fullPath(), package.tarPath, digests);
}
