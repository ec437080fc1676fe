// The tar an unpacking writes: the followed workspace file, its digests,
// and the program's last word on a package the library did not finish.
#include <cstdio>
#include <cstring>
#include <vector>

#include "package/package.h"
#include "runtime/runtime.h"
#include "stream/stream.h"

namespace {

// True when the file at path begins with the first `length` bytes of the
// file at prefixPath.
bool beginsWith(const std::string& path, const std::string& prefixPath, uint64_t length) {
    FILE* a = fopen(path.c_str(), "rb");
    FILE* b = fopen(prefixPath.c_str(), "rb");
    bool same = a && b;
    std::vector<unsigned char> x(1u << 20), y(1u << 20);
    while (same && length > 0) {
        size_t want = length < x.size() ? static_cast<size_t>(length) : x.size();
        same = fread(x.data(), 1, want, a) == want && fread(y.data(), 1, want, b) == want &&
               memcmp(x.data(), y.data(), want) == 0;
        length -= want;
    }
    if (a) fclose(a);
    if (b) fclose(b);
    return same;
}

}  // namespace

TarSink::TarSink(const std::string& tarPath, bool digestTar, bool digestPackage)
    : tarPath(tarPath), digestTar(digestTar) {
    if (digestPackage) packageMd5.reset(new Md5Accumulator);
}

TarSink::~TarSink() {
    if (!finished) finish(false);
}

OStream& TarSink::stream() {
    if (!writer) writer.reset(new FollowedFileWriter(tarPath, digestTar));
    return *writer;
}

bool TarSink::finishByProgram(const std::string& program, const std::string& package,
                              bool (*accepted)(int status)) {
    stream();
    if (!writer->isOpen() || !writer->drain()) return false;
    // Beside the tar, under a name of its own: workspace names keep their
    // order whatever the unpacking does.
    std::string whole = tarPath + ".whole";
    bool ok = accepted(filterToFile(program, package, whole));
    uint64_t had = writer->size();
    int64_t size = ok ? fileSize64(whole) : -1;
    ok = ok && size >= 0 && static_cast<uint64_t>(size) >= had && beginsWith(whole, tarPath, had);
    if (ok) {
        FILE* in = fopen(whole.c_str(), "rb");
        ok = in && fseeko(in, static_cast<off_t>(had), SEEK_SET) == 0;
        std::vector<unsigned char> buffer(1u << 20);
        while (ok) {
            size_t got = fread(buffer.data(), 1, buffer.size(), in);
            if (got == 0) {
                ok = !ferror(in);
                break;
            }
            ok = writer->write(buffer.data(), static_cast<uint32_t>(got)) == got;
        }
        if (in) fclose(in);
    }
    removeFile(whole);
    return ok;
}

bool TarSink::fillFile(const std::function<bool(const std::string& path)>& write) {
    filled = true;
    bool ok = write(tarPath);
    if (ok && digestTar) tarMd5 = md5OfFile(tarPath);
    return ok;
}

bool TarSink::finish(bool ok) {
    if (finished) return false;
    finished = true;
    if (writer) {
        ok = writer->finish(ok) && ok;
        if (digestTar) tarMd5 = writer->digest();
    } else if (!filled) {
        // Nothing was written: an empty tar (a decompressor that wrote no
        // bytes still made the file).
        FollowedFileWriter empty(tarPath, false);
        ok = empty.finish(ok) && ok;
        if (digestTar) tarMd5 = Md5Accumulator().finish();
    } else {
        endGrowingFile(tarPath, ok);
    }
    if (packageWhole) packageMd5Value = packageMd5->finish();
    return ok;
}

Md5Digest TarSink::packageDigest(const std::string& package) const {
    return packageWhole ? packageMd5Value : md5OfFile(package);
}
