// Gzip files decompressed in process through zlib, member after member.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <vector>

#include "runtime/runtime.h"
#include "stream/stream.h"

namespace {

constexpr size_t IN_BUFFER = 1u << 18;
constexpr size_t OUT_BUFFER = 1u << 18;

}  // namespace

bool inflateGzipFile(const std::string& path, OStream& out, Md5Accumulator* input) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    z_stream z{};
    // A gzip wrapper only: anything else is the program's to judge.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        ::close(fd);
        return false;
    }
    std::vector<unsigned char> in(IN_BUFFER), outBuffer(OUT_BUFFER);
    bool ok = true, atEnd = false, memberOpen = false;
    bool anyMember = false;
    while (ok) {
        // A run that is being stopped does not wait for the rest.
        if (stopAsked()) {
            ok = false;
            break;
        }
        if (z.avail_in == 0 && !atEnd) {
            ssize_t got;
            do got = ::read(fd, in.data(), in.size());
            while (got < 0 && errno == EINTR);
            if (got < 0) {
                ok = false;
                break;
            }
            if (got == 0) atEnd = true;
            if (input && got > 0) input->add(in.data(), static_cast<size_t>(got));
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(got);
        }
        // The file ends after a whole member: done. Inside one: cut short.
        if (z.avail_in == 0 && atEnd) {
            ok = !memberOpen && anyMember;
            break;
        }
        z.next_out = outBuffer.data();
        z.avail_out = static_cast<uInt>(outBuffer.size());
        memberOpen = true;
        int rc = inflate(&z, Z_NO_FLUSH);
        size_t produced = outBuffer.size() - z.avail_out;
        if (produced && out.write(outBuffer.data(), static_cast<uint32_t>(produced)) != produced) {
            ok = false;
            break;
        }
        if (rc == Z_STREAM_END) {
            // Whatever follows must be another member (zlib refuses
            // anything else as a header); the next read decides.
            memberOpen = false;
            anyMember = true;
            if (inflateReset(&z) != Z_OK) ok = false;
        } else if (rc == Z_BUF_ERROR) {
            // No progress possible: only when the input is used up.
            if (z.avail_in != 0) ok = false;
        } else if (rc != Z_OK) {
            ok = false;
        }
    }
    inflateEnd(&z);
    ::close(fd);
    return ok;
}
