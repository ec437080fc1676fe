// Streams and file sniffing: stream classes over stdio, zlib and libbz2,
// the little-endian byte encoding, whole-file operations, MD5 digests, and
// the classification of files and streams by their leading bytes.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

// ---- Stream classes -----------------------------------------------------
// Every file-backed stream owns exactly one library handle, opened by the
// constructor and closed by the destructor. A failed open leaves a null
// handle: test isOpen() (or the handle) before use. Streams do no buffering
// of their own and are neither copyable nor shared.

class IStream {
public:
    // Reads up to n bytes; returns the count read. Fewer than n means the end
    // of the data (a decompression error also reads as the end).
    virtual uint32_t read(void* buffer, uint32_t n) = 0;
    // True once a read met a read error or damaged data: a compressed stream
    // that ends early (its trailer missing) or fails its check. A stream
    // whose data simply ended is not failed.
    virtual bool failed() const { return false; }

protected:
    ~IStream() = default;
};

class OStream {
public:
    // Writes n bytes; returns the count written.
    virtual uint32_t write(const void* buffer, uint32_t n) = 0;

protected:
    ~OStream() = default;
};

class IFStream : public IStream {
public:
    explicit IFStream(const std::string& path);  // fopen "rb"
    virtual ~IFStream();
    uint32_t read(void* buffer, uint32_t n) override;
    bool failed() const override { return file && ferror(file); }
    bool isOpen() const { return file != nullptr; }
    FILE* file;

    IFStream(const IFStream&) = delete;
    IFStream& operator=(const IFStream&) = delete;
};

class OFStream : public OStream {
public:
    explicit OFStream(const std::string& path);  // fopenForWriting
    virtual ~OFStream();
    uint32_t write(const void* buffer, uint32_t n) override;
    bool isOpen() const { return file != nullptr; }
    // Flushes and closes now; false when a write or the close failed (then
    // error() holds the errno of the first failure).
    bool close();
    // The errno of the first write or close failure, 0 while there was none.
    int error() const { return firstError; }
    FILE* file;

    OFStream(const OFStream&) = delete;
    OFStream& operator=(const OFStream&) = delete;

private:
    int firstError = 0;
};

class GZ_IFStream : public IStream {
public:
    explicit GZ_IFStream(const std::string& path);  // gzopen "rb"
    virtual ~GZ_IFStream();
    uint32_t read(void* buffer, uint32_t n) override;
    // A gzip member cut short (no trailer), a failed CRC or length check,
    // damaged deflate data or a read error.
    bool failed() const override { return broken; }
    bool isOpen() const { return handle != nullptr; }
    void* handle;  // gzFile

    GZ_IFStream(const GZ_IFStream&) = delete;
    GZ_IFStream& operator=(const GZ_IFStream&) = delete;

private:
    bool broken = false;
};

class GZ_OFStream : public OStream {
public:
    explicit GZ_OFStream(const std::string& path);  // gzopen "wb"
    virtual ~GZ_OFStream();
    uint32_t write(const void* buffer, uint32_t n) override;
    bool isOpen() const { return handle != nullptr; }
    void* handle;  // gzFile

    GZ_OFStream(const GZ_OFStream&) = delete;
    GZ_OFStream& operator=(const GZ_OFStream&) = delete;
};

class BZ_IFStream : public IStream {
public:
    explicit BZ_IFStream(const std::string& path);  // BZ2_bzopen "rb"
    virtual ~BZ_IFStream();
    uint32_t read(void* buffer, uint32_t n) override;
    // A bzip2 stream cut short (no end-of-stream mark), damaged data or a
    // read error.
    bool failed() const override { return broken; }
    bool isOpen() const { return handle != nullptr; }
    void* handle;  // BZFILE*

    BZ_IFStream(const BZ_IFStream&) = delete;
    BZ_IFStream& operator=(const BZ_IFStream&) = delete;

private:
    bool broken = false;
};

// ---- Byte encoding (little-endian) --------------------------------------
// Reads past the end of a stream take zeros for the missing bytes.

uint16_t readU16(IStream& in);
uint32_t readU32(IStream& in);            // low half first
std::string readString(IStream& in);      // u16 length, then the bytes; cut at a zero byte
void writeU16(OStream& out, uint16_t value);
void writeU32(OStream& out, uint32_t value);
void writeString(OStream& out, const std::string& s);  // s.size() < 65536

constexpr uint32_t COPY_BLOCK = 1024;

// Copies exactly n bytes in blocks of at most 1024; true only when all n were
// read and written. n = 0 is one empty read and write and returns true; a
// count beyond the input copies everything the input has and returns false.
bool copyBytes(IStream& in, OStream& out, uint32_t n);

// ---- Whole-file operations ----------------------------------------------

using Md5Digest = std::array<unsigned char, 16>;

bool fileExists(const std::string& path);          // can be opened "rb"
uint32_t fileSize(const std::string& path);        // 0 when it cannot be opened
// Size as a 64-bit count (for the checks against the 32-bit format limits);
// -1 when the file cannot be opened.
int64_t fileSize64(const std::string& path);
int bzip2LevelDigit(const std::string& path);      // 4th byte - '0'; -1 if short
// Why a directory cannot take more data: writes a probe file of 64 KiB
// there (and removes it) and returns strerror of the failure, or "" when
// the probe could be written whole. Used to tell a full or unwritable disk
// from damaged input after a step failed.
std::string writeFailureReason(const std::string& directory);
Md5Digest md5OfFile(const std::string& path);      // all zero when unreadable
bool md5Matches(const Md5Digest& stored, const std::string& path);

// The MD5 digest of bytes handed over piece by piece, as they pass.
class Md5Accumulator {
public:
    Md5Accumulator();
    ~Md5Accumulator();
    void add(const void* bytes, size_t n);
    // The digest of everything added so far; add may not be called after.
    Md5Digest finish();

    Md5Accumulator(const Md5Accumulator&) = delete;
    Md5Accumulator& operator=(const Md5Accumulator&) = delete;

private:
    void* context;  // EVP_MD_CTX
};

// ---- Files read while they are written ----------------------------------
// One step may write a workspace file while another reads it: the writer
// registers the file as growing and says how far it has written, and at the
// end whether the file is whole. A FollowingIStream on such a file waits for
// bytes not written yet instead of taking the end of what is there for the
// end of the data; other readers wait with waitForWholeFile first. A file
// that was never registered reads as it is. Thread-safe. While a reader
// waits, a stop (a caught stop signal, or its work being stopped: runtime.h
// stopAsked) ends the wait as a failure.

// Writes a new file (created or truncated) from a thread of its own: write
// only copies the bytes into a queue of at most a few MiB, so the caller
// goes on while they are written. Registers the file as growing until
// finish (or the destructor, which ends it as not whole). With `digest`,
// takes the MD5 of the bytes as they pass.
class FollowedFileWriter final : public OStream {
public:
    FollowedFileWriter(const std::string& path, bool digest);
    ~FollowedFileWriter();
    bool isOpen() const { return fd >= 0; }
    // Returns n, or 0 once a write has failed.
    uint32_t write(const void* buffer, uint32_t n) override;
    // Waits until everything is written, closes the file and ends it: whole
    // when `whole` and every write and the close succeeded. Returns that.
    // Once only.
    bool finish(bool whole);
    // After finish with a digest: the MD5 of all bytes written.
    Md5Digest digest() const { return md5; }
    // Waits until every byte handed over is in the file; false once a write
    // has failed.
    bool drain();
    // Bytes handed over so far.
    uint64_t size() const { return handed; }
    // The errno of the first failed write or close, 0 while there was none.
    int error() const;
    const std::string& path() const { return filePath; }

    FollowedFileWriter(const FollowedFileWriter&) = delete;
    FollowedFileWriter& operator=(const FollowedFileWriter&) = delete;

    struct Shared;

private:
    std::string filePath;
    int fd = -1;
    uint64_t handed = 0;
    bool finished = false;
    Md5Digest md5{};
    Shared* shared = nullptr;
};

struct FileGrowth;

// Reads a file from its start; on a growing file read waits for the bytes
// (see above). Reads fewer than n bytes only at the end of the data.
class FollowingIStream : public IStream {
public:
    explicit FollowingIStream(const std::string& path);
    ~FollowingIStream();
    bool isOpen() const { return fd >= 0; }
    uint32_t read(void* buffer, uint32_t n) override;
    // A read error, a growing file that ended not whole, or a stopped wait.
    bool failed() const override { return broken; }
    // The next read starts at `offset` (also past what is written so far).
    void seek(uint64_t offset);
    uint64_t position() const { return offset; }

    FollowingIStream(const FollowingIStream&) = delete;
    FollowingIStream& operator=(const FollowingIStream&) = delete;

private:
    std::shared_ptr<FileGrowth> growth;  // null for a file never registered
    int fd = -1;
    uint64_t offset = 0;
    bool broken = false;
    std::vector<unsigned char> buffer;
    uint64_t bufferStart = 0;  // file offset of buffer[0]
};

// Creates the file empty (or truncates it) and registers it as growing, so
// that readers started before its writer can open it and wait for it.
// Whoever calls it sees to it that the file is ended: by a
// FollowedFileWriter on it, or endGrowingFile.
void expectGrowingFile(const std::string& path);
// Ends a registered file's growth: whole, at the size the file has on disk
// (for a file written by other means than a FollowedFileWriter), or not
// (its readers then fail). No effect on a file that has ended or was never
// registered.
void endGrowingFile(const std::string& path, bool whole);
// True while the file is registered and has not ended whole (it still
// grows, or it ended broken): it is to be read with a FollowingIStream.
bool isGrowingFile(const std::string& path);
// Waits until the file is not growing any more. False when it ended not
// whole or the wait was stopped; true at once for a file never registered.
bool waitForWholeFile(const std::string& path);
// The size of the file once at least `n` bytes are written or it has ended
// (fileSize64 at once for a file never registered; -1 after a stopped wait
// or a file that ended not whole).
int64_t fileSizeAtLeast(const std::string& path, uint64_t n);

// ---- Gzip files in process ---------------------------------------------

// Decompresses the gzip members of the file at path into out, handing every
// byte read from the file to `input` when given. True when every member
// decoded with its CRC and size checked and the file ends right after the
// last one: out then got exactly what gunzip writes for the file. False
// otherwise (damaged data, bytes after the last member, an unreadable file
// or a failed write): out then got the data of the members as far as they
// decoded, and the program has the last word on the file.
bool inflateGzipFile(const std::string& path, OStream& out, Md5Accumulator* input);

// ---- Sniffing -----------------------------------------------------------

enum FileKind {
    FILE_NONE = 0,
    FILE_BZIP2 = 1,
    FILE_GZIP = 2,
    FILE_ZIP = 3,
    FILE_TAR = 5,
    FILE_PATCH = 6,
    FILE_XDELTA = 8,
    FILE_SEGDIFF = 9,
};

constexpr uint32_t TAR_BLOCK = 512;
constexpr uint32_t TAR_MAGIC_OFFSET = 257;

// Classifies at most the first four bytes (cut at the first zero byte).
FileKind sniffBytes(const unsigned char* bytes, uint32_t count);
// Classifies a file by its first four bytes; FILE_NONE when unreadable.
// Never FILE_TAR.
FileKind sniffFile(const std::string& path);

// An input stream that can be given bytes back: injected bytes are delivered
// before everything else, last injected first, then the source's data.
class Injectable_IStream : public IStream {
public:
    explicit Injectable_IStream(IStream& source);  // source not owned
    uint32_t read(void* buffer, uint32_t n) override;
    bool failed() const override { return source->failed(); }
    virtual void inject(const void* bytes, uint32_t n);

private:
    struct PushbackBuffer {
        std::unique_ptr<unsigned char[]> storage;
        uint32_t cursor = 0;
        uint32_t remaining = 0;
    };
    IStream* source;
    std::list<PushbackBuffer> pending;
};

// Classifies the stream's leading bytes (including the tar magic at offset
// 257) and gives them back, so the stream still starts at its first byte.
FileKind sniffStream(Injectable_IStream& stream);
