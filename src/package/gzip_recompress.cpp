// Headerless GNU gzip recompression: the compressed data and trailer that
// GNU gzip writes for a tar, without the gzip header in front of them.
#include <cstring>

#include "package/package.h"
#include "runtime/runtime.h"
#include "stream/stream.h"

namespace {

// The bytes of a string as a stream.
class TextIStream : public IStream {
public:
    explicit TextIStream(const std::string& text) : text(text) {}
    uint32_t read(void* buffer, uint32_t n) override {
        size_t count = text.size() - at < n ? text.size() - at : n;
        memcpy(buffer, text.data() + at, count);
        at += count;
        return static_cast<uint32_t>(count);
    }

private:
    const std::string& text;
    size_t at = 0;
};

// Takes gzip's output as it comes: holds the first bytes until the header
// they begin with is complete, then writes everything after it, into a file
// that others may read while it is written.
class HeaderlessWriter {
public:
    explicit HeaderlessWriter(const std::string& path) : out(path, false) {}

    bool take(const unsigned char* bytes, size_t n) {
        if (!out.isOpen()) return false;
        if (headerLength < 0) {
            head.append(reinterpret_cast<const char*>(bytes), n);
            TextIStream in(head);
            headerLength = gzipHeaderLength(in, GZIP_FIELDS_IN_FLAG_ORDER);
            if (headerLength < 0) return true;
            return put(reinterpret_cast<const unsigned char*>(head.data()) + headerLength,
                       head.size() - static_cast<size_t>(headerLength));
        }
        return put(bytes, n);
    }

    // True when the header was complete and everything after it written.
    // The file ends whole only then.
    bool finish(bool compressed) {
        bool whole = compressed && headerLength >= 0 && ok;
        return out.finish(whole) && whole;
    }

private:
    bool put(const unsigned char* bytes, size_t n) {
        ok = ok && out.write(bytes, static_cast<uint32_t>(n)) == n;
        return ok;
    }

    FollowedFileWriter out;
    std::string head;
    int64_t headerLength = -1;
    bool ok = true;
};

}  // namespace

bool recompressGzipHeaderless(const std::string& tarPath, const std::string& outputPath,
                              char levelDigit) {
    discoverGzip();
    if (gnuGzipPath().empty()) return false;

    bool ok;
    {
        HeaderlessWriter writer(outputPath);
        int status = compressTar(gnuGzipPath(), levelDigit, tarPath, "",
                                 [&writer](const unsigned char* bytes, size_t n) {
                                     return writer.take(bytes, n);
                                 });
        // A file that ends inside its header (a failed compression) leaves
        // the output empty.
        ok = writer.finish(status == 0);
    }
    // A compression or copy that failed part way leaves nothing at all.
    if (!ok) OFStream empty(outputPath);
    return true;
}
