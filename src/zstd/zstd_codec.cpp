// Streaming zstd decompression and compression through libzstd.
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "driver/options.h"
#include "zstd/zstd.h"

// Reads the package in pieces of ZSTD_DStreamInSize bytes and decodes frame after frame into the
// tar. The result is true only when some input was read, the sink finished, and the last frame
// ended with nothing pending.
bool zstdDecompress(const std::string& package, const std::string& tar) {
    FILE* input = fopen(package.c_str(), "rb");
    if (!input) return false;
    FileSink out(tar);
    ZSTD_DCtx* context = ZSTD_createDCtx();
    // A window log of up to 31 lets frames with windows up to 2^31 bytes decode; the library would
    // otherwise refuse windows above its default bound.
    bool ok = out.isOpen() && context &&
              !ZSTD_isError(ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 31));
    std::vector<unsigned char> in(ZSTD_DStreamInSize()), outBuffer(ZSTD_DStreamOutSize());
    // This holds ZSTD_decompressStream's last return: 0 right after a frame ended, otherwise the
    // decoder still expects input.
    size_t pending = 0;  // non-zero: the last frame is not complete
    bool sawInput = false;
    bool frames = false;     // a whole frame was decoded
    bool trailing = false;   // bytes after the last whole frame that are no frame
    while (ok && !trailing) {
        size_t got = fread(in.data(), 1, in.size(), input);
        if (ferror(input)) ok = false;
        if (got == 0) break;
        sawInput = true;
        ZSTD_inBuffer source = {in.data(), got, 0};
        while (ok && source.pos < source.size) {
            ZSTD_outBuffer target = {outBuffer.data(), outBuffer.size(), 0};
            // This is taken before the call, so an unknown-prefix error counts as trailing bytes
            // only where a new frame would begin. It also needs at least one whole frame first: a
            // file that does not start with a frame stays an error.
            bool atFrameStart = pending == 0;
            pending = ZSTD_decompressStream(context, &target, &source);
            // What follows the last whole frame and is not one ends the
            // tar, as it ends zstd's output.
            if (ZSTD_isError(pending) && atFrameStart && frames &&
                ZSTD_getErrorCode(pending) == ZSTD_error_prefix_unknown) {
                pending = 0;
                trailing = true;
                break;
            }
            if (ZSTD_isError(pending) || !out.put(outBuffer.data(), target.pos)) ok = false;
            // Setting `frames` only when pending is 0 means it marks a frame decoded to its end,
            // not just begun.
            if (ok && pending == 0) frames = true;
        }
    }
    // Output the decoder still holds once all input is in.
    while (ok && pending != 0) {
        // The input is exhausted, so these calls only drain output. Draining stops at a call that
        // gives nothing; a truncated frame then leaves pending non-zero, and the result is false.
        ZSTD_inBuffer source = {in.data(), 0, 0};
        ZSTD_outBuffer target = {outBuffer.data(), outBuffer.size(), 0};
        pending = ZSTD_decompressStream(context, &target, &source);
        if (ZSTD_isError(pending) || !out.put(outBuffer.data(), target.pos)) ok = false;
        if (target.pos == 0) break;
    }
    ZSTD_freeDCtx(context);
    fclose(input);
    return out.finish() && ok && sawInput && pending == 0;
}

namespace {

// The optional settings are applied only when non-zero, so 0 keeps the level's window log and the
// library's job size. The pledged size goes into the frame header only with contentSize. It must
// equal the bytes actually fed, or zstd reports an error when the frame ends.
bool configure(ZSTD_CCtx* context, const ZstdSettings& settings, uint64_t inputSize) {
    auto set = [context](ZSTD_cParameter parameter, int value) {
        return !ZSTD_isError(ZSTD_CCtx_setParameter(context, parameter, value));
    };
    bool ok = set(ZSTD_c_compressionLevel, settings.level) &&
              set(ZSTD_c_checksumFlag, settings.checksum ? 1 : 0) &&
              set(ZSTD_c_contentSizeFlag, settings.contentSize ? 1 : 0);
    if (ok && settings.longMode) ok = set(ZSTD_c_enableLongDistanceMatching, 1);
    if (ok && settings.windowLog) ok = set(ZSTD_c_windowLog, static_cast<int>(settings.windowLog));
    // Output does not depend on the worker count once there is one: as
    // many as -T lets work at once.
    if (ok && settings.multithreaded)
        ok = set(ZSTD_c_nbWorkers, static_cast<int>(std::max(1u, workThreads())));
    if (ok && settings.jobSize) ok = set(ZSTD_c_jobSize, static_cast<int>(settings.jobSize));
    if (ok && settings.contentSize)
        ok = !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(context, inputSize));
    return ok;
}

}  // namespace

// The input's length comes from seeking to its end and is needed for the pledged size. With a
// non-zero `limit`, at most `limit` bytes are read and the last piece gets ZSTD_e_flush instead of
// ZSTD_e_end, so the frame is never closed.
bool zstdCompress(const std::string& input, const ZstdSettings& settings, ByteSink& out,
                  uint64_t limit) {
    FILE* file = fopen(input.c_str(), "rb");
    if (!file) return false;
    ZSTD_CCtx* context = ZSTD_createCCtx();
    bool ok = context != nullptr && fseeko(file, 0, SEEK_END) == 0;
    off_t size = ok ? ftello(file) : -1;
    ok = ok && size >= 0 && fseeko(file, 0, SEEK_SET) == 0 &&
         configure(context, settings, static_cast<uint64_t>(size));
    std::vector<unsigned char> in(ZSTD_CStreamInSize()), outBuffer(ZSTD_CStreamOutSize());
    uint64_t taken = 0;
    bool done = false;
    while (ok && !done) {
        size_t want = in.size();
        // For example, with 5000 bytes left below the limit and a larger buffer, only 5000 bytes
        // are asked for.
        if (limit && limit - taken < want) want = static_cast<size_t>(limit - taken);
        size_t got = fread(in.data(), 1, want, file);
        if (ferror(file)) ok = false;
        taken += got;
        // got == 0 covers an empty file: one pass with no input and ZSTD_e_end still writes a
        // complete frame.
        bool last = got < want || (limit && taken == limit) || got == 0;
        ZSTD_EndDirective mode = !last ? ZSTD_e_continue : limit ? ZSTD_e_flush : ZSTD_e_end;
        ZSTD_inBuffer source = {in.data(), got, 0};
        for (;;) {
            ZSTD_outBuffer target = {outBuffer.data(), outBuffer.size(), 0};
            size_t remaining = ZSTD_compressStream2(context, &target, &source, mode);
            if (ZSTD_isError(remaining) || !out.put(outBuffer.data(), target.pos)) {
                ok = false;
                break;
            }
            // With continue, the loop runs until the piece is consumed. With flush or end, it runs
            // until the library reports nothing left to write.
            if (mode == ZSTD_e_continue ? source.pos == source.size : remaining == 0) break;
        }
        done = last;
    }
    ZSTD_freeCCtx(context);
    fclose(file);
    // A limited run always returns false, and the sink is not finished.
    return ok && !limit && out.finish();
}

std::string zstdLibraryVersion() {
    return std::string("libzstd ") + ZSTD_versionString();
}
