// Files read while they are written: the registry of growing files, the
// writer that fills one from a thread of its own, and the reader that
// follows one.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/runtime.h"
#include "stream/stream.h"

// Progress of one growing file, shared by its writer and its readers through the registry. Every
// field is guarded by mutex, and changes are signalled on changed. Once ended is set, size and
// whole stay as they are.
struct FileGrowth {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t size = 0;  // bytes written whole
    bool ended = false;
    // Meaningful only once ended is set: true when the file ended complete.
    bool whole = false;
};

namespace {

using Growth = FileGrowth;

// Writes are queued and reads are refilled in pieces of 1 MiB. With QUEUE_LIMIT, this bounds the
// queued bytes at about 4 MiB plus the chunk being filled.
constexpr size_t CHUNK = 1u << 20;
constexpr size_t QUEUE_LIMIT = 4;  // chunks waiting to be written
// Waits use this timeout so that a stop is noticed within about 20 ms, even when nothing signals.
const std::chrono::milliseconds STOP_POLL(20);

std::mutex registryMutex;
// Maps a path to its current growth record. Readers keep their own shared_ptr, so a record stays
// alive after it is replaced here.
std::map<std::string, std::shared_ptr<Growth>> registry;

std::shared_ptr<Growth> findGrowth(const std::string& path) {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = registry.find(path);
    return it == registry.end() ? nullptr : it->second;
}

// A record that has not ended is reused, so expectGrowingFile and a later FollowedFileWriter on
// the same path share one record, and early readers see the writer's progress. An ended record is
// replaced by a fresh one, and readers holding the old one keep its final state.
std::shared_ptr<Growth> registerGrowth(const std::string& path) {
    std::lock_guard<std::mutex> lock(registryMutex);
    std::shared_ptr<Growth>& growth = registry[path];
    if (!growth || growth->ended) growth = std::make_shared<Growth>();
    return growth;
}

// The first end wins: later calls return without touching size or whole. The notify, made outside
// the lock, wakes every waiting reader.
void endGrowth(Growth& growth, uint64_t size, bool whole) {
    {
        std::lock_guard<std::mutex> lock(growth.mutex);
        if (growth.ended) return;
        growth.size = size;
        growth.ended = true;
        growth.whole = whole;
    }
    growth.changed.notify_all();
}

// Waits until the file has more than `offset` bytes or has ended; returns
// false after a stop. Leaves the lock held.
bool waitPast(Growth& growth, std::unique_lock<std::mutex>& lock, uint64_t offset) {
    // Timed waits, not a plain wait, so that stopAsked is polled while no writer signals.
    while (!growth.ended && growth.size <= offset) {
        if (stopAsked()) return false;
        growth.changed.wait_for(lock, STOP_POLL);
    }
    return true;
}

// Loops over partial writes and retries on EINTR. A write returning 0 is taken as EIO, so the loop
// cannot spin.
bool writeAll(int fd, const unsigned char* data, size_t n, int& error) {
    while (n > 0) {
        ssize_t put = ::write(fd, data, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            error = put < 0 ? errno : EIO;
            return false;
        }
        data += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

// ---- The registry -------------------------------------------------------

void expectGrowingFile(const std::string& path) {
    // Opening for writing creates or truncates the file. The descriptor is closed at once, since
    // only the empty file and the record are wanted.
    int fd = openForWriting(path);
    if (fd >= 0) ::close(fd);
    registerGrowth(path);
}

void endGrowingFile(const std::string& path, bool whole) {
    std::shared_ptr<Growth> growth = findGrowth(path);
    if (!growth) return;
    uint64_t size;
    {
        std::lock_guard<std::mutex> lock(growth->mutex);
        size = growth->size;
    }
    // A file written whole by other means than a FollowedFileWriter ends at
    // the size it has on disk.
    int64_t onDisk = whole ? fileSize64(path) : -1;
    // When the size on disk cannot be taken, the file ends not whole, so its readers fail rather
    // than read a wrong length.
    if (whole && onDisk < 0) whole = false;
    if (whole) size = static_cast<uint64_t>(onDisk);
    endGrowth(*growth, size, whole);
}

bool isGrowingFile(const std::string& path) {
    std::shared_ptr<Growth> growth = findGrowth(path);
    if (!growth) return false;
    std::lock_guard<std::mutex> lock(growth->mutex);
    // A file that ended broken still counts as growing, so it goes to a FollowingIStream, which
    // reports the failure.
    return !growth->ended || !growth->whole;
}

bool waitForWholeFile(const std::string& path) {
    std::shared_ptr<Growth> growth = findGrowth(path);
    if (!growth) return true;
    std::unique_lock<std::mutex> lock(growth->mutex);
    // Unlike waitPast, only the end matters here, not the size.
    while (!growth->ended) {
        if (stopAsked()) return false;
        growth->changed.wait_for(lock, STOP_POLL);
    }
    return growth->whole;
}

int64_t fileSizeAtLeast(const std::string& path, uint64_t n) {
    std::shared_ptr<Growth> growth = findGrowth(path);
    if (!growth) return fileSize64(path);
    std::unique_lock<std::mutex> lock(growth->mutex);
    // Waiting past n - 1 means waiting for size >= n: n = 1 waits until one byte is written, and n
    // = 0 does not wait. The returned size is below n only when the file ended whole that short.
    if (n > 0 && !waitPast(*growth, lock, n - 1)) return -1;
    if (growth->ended && !growth->whole) return -1;
    return static_cast<int64_t>(growth->size);
}

// ---- The writer ---------------------------------------------------------

struct FollowedFileWriter::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    // Full chunks handed over, oldest first. filling is the chunk being built, touched only by
    // calls on the writer object.
    std::deque<std::vector<unsigned char>> queue;
    std::vector<unsigned char> filling;
    size_t inFlight = 0;  // chunks queued or being written
    bool closing = false;
    int error = 0;  // the first failure, with the mutex held
    std::unique_ptr<Md5Accumulator> md5;
    std::shared_ptr<Growth> growth;
    std::thread thread;

    // Runs on the writer's own thread. It leaves only when closing is set and the queue is empty,
    // so every chunk queued before finish is handled before join returns.
    void drain(int fd) {
        uint64_t written = 0;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return closing || !queue.empty(); });
            if (queue.empty()) return;
            std::vector<unsigned char> chunk = std::move(queue.front());
            queue.pop_front();
            bool failedBefore = error != 0;
            // The lock is dropped for the disk write so that write can queue more, and the notify
            // wakes a write blocked at QUEUE_LIMIT.
            lock.unlock();
            changed.notify_all();
            int failure = 0;
            // After the first failure, later chunks are dropped unwritten but still counted down,
            // so waiters in drain() wake.
            if (!failedBefore) {
                if (md5) md5->add(chunk.data(), chunk.size());
                if (writeAll(fd, chunk.data(), chunk.size(), failure)) {
                    written += chunk.size();
                    // The growth size rises only after a whole chunk is on disk, so readers never
                    // go past bytes the system call has accepted.
                    std::lock_guard<std::mutex> growthLock(growth->mutex);
                    growth->size = written;
                }
                growth->changed.notify_all();
            }
            lock.lock();
            if (failure && !error) error = failure;
            // inFlight reaching zero is what drain() waits for.
            --inFlight;
            changed.notify_all();
        }
    }
};

FollowedFileWriter::FollowedFileWriter(const std::string& path, bool digest) : filePath(path) {
    // The record is registered before the open, so a failed open can still end it as not whole,
    // and readers waiting on the path fail instead of waiting forever.
    shared = new Shared;
    shared->growth = registerGrowth(path);
    fd = openForWriting(path);
    if (fd < 0) {
        endGrowth(*shared->growth, 0, false);
        return;
    }
    if (digest) shared->md5.reset(new Md5Accumulator);
    shared->filling.reserve(CHUNK);
    int out = fd;
    Shared* s = shared;
    // The thread gets the raw Shared pointer. It stays valid because finish joins the thread
    // before the destructor deletes it.
    shared->thread = std::thread([s, out] { s->drain(out); });
}

FollowedFileWriter::~FollowedFileWriter() {
    // An unfinished writer ends its file as not whole.
    if (!finished) finish(false);
    delete shared;
}

int FollowedFileWriter::error() const {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->error;
}

uint32_t FollowedFileWriter::write(const void* buffer, uint32_t n) {
    if (fd < 0 || finished) return 0;
    const unsigned char* data = static_cast<const unsigned char*>(buffer);
    uint32_t left = n;
    // Bytes are copied into filling until it holds CHUNK, and then the full chunk is queued. A 3
    // MiB write with filling empty queues three chunks and leaves filling empty. A remainder stays
    // in filling until a later write fills it, or until drain or finish.
    while (left > 0) {
        size_t room = CHUNK - shared->filling.size();
        size_t piece = left < room ? left : room;
        shared->filling.insert(shared->filling.end(), data, data + piece);
        data += piece;
        left -= static_cast<uint32_t>(piece);
        if (shared->filling.size() == CHUNK) {
            std::unique_lock<std::mutex> lock(shared->mutex);
            // Blocks while four chunks wait, which bounds memory when the disk is slower than the
            // caller.
            shared->changed.wait(lock, [&] { return shared->queue.size() < QUEUE_LIMIT; });
            // After a failure nothing more is queued, and the call reports 0.
            if (shared->error) return 0;
            shared->queue.push_back(std::move(shared->filling));
            ++shared->inFlight;
            // A moved-from vector is valid but unspecified, so filling is reset and its capacity
            // reserved again.
            shared->filling = std::vector<unsigned char>();
            shared->filling.reserve(CHUNK);
            lock.unlock();
            shared->changed.notify_all();
        }
    }
    handed += n;
    return n;
}

bool FollowedFileWriter::drain() {
    if (fd < 0 || finished) return false;
    std::unique_lock<std::mutex> lock(shared->mutex);
    // The partial chunk is queued at once, without the QUEUE_LIMIT wait, so everything handed over
    // is queued before the wait for inFlight to reach 0.
    if (!shared->filling.empty()) {
        shared->queue.push_back(std::move(shared->filling));
        ++shared->inFlight;
        shared->filling = std::vector<unsigned char>();
        shared->filling.reserve(CHUNK);
        shared->changed.notify_all();
    }
    shared->changed.wait(lock, [&] { return shared->inFlight == 0; });
    return shared->error == 0;
}

bool FollowedFileWriter::finish(bool whole) {
    if (finished) return false;
    // Set before the fd check, so a second call, or the destructor after an explicit finish, does
    // nothing.
    finished = true;
    if (fd < 0) return false;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        // The partial last chunk joins the queue in the same locked step that sets closing, so the
        // thread cannot leave before taking it.
        if (!shared->filling.empty()) {
            shared->queue.push_back(std::move(shared->filling));
            ++shared->inFlight;
        }
        shared->closing = true;
    }
    shared->changed.notify_all();
    shared->thread.join();
    int failure = 0;
    // A close failure is kept only when no write failed first.
    if (::close(fd) != 0) failure = errno;
    fd = -1;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (failure && !shared->error) shared->error = failure;
        failure = shared->error;
    }
    bool ok = whole && failure == 0;
    // The digest is taken after the join, when the thread no longer adds to it.
    if (shared->md5) md5 = shared->md5->finish();
    uint64_t size;
    {
        std::lock_guard<std::mutex> lock(shared->growth->mutex);
        size = shared->growth->size;
    }
    // The file ends at the bytes actually written, which after a failure can be fewer than size().
    endGrowth(*shared->growth, size, ok);
    return ok;
}

// ---- The reader ---------------------------------------------------------

FollowingIStream::FollowingIStream(const std::string& path) {
    // Looked up once: a path registered after this reads as a plain file, and a record replaced
    // later is not seen.
    growth = findGrowth(path);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

FollowingIStream::~FollowingIStream() {
    if (fd >= 0) ::close(fd);
}

// Only moves the position. The buffer stays and is used again if the new offset falls inside it.
void FollowingIStream::seek(uint64_t to) { offset = to; }

uint32_t FollowingIStream::read(void* out, uint32_t n) {
    if (fd < 0 || broken) return 0;
    unsigned char* into = static_cast<unsigned char*>(out);
    uint32_t total = 0;
    while (total < n) {
        // Bytes already in the buffer are served without a system call. With bufferStart 1000 and
        // 600 bytes held, offset 1500 copies from index 500, at most 100 bytes.
        if (offset >= bufferStart && offset < bufferStart + buffer.size()) {
            size_t at = static_cast<size_t>(offset - bufferStart);
            size_t piece = buffer.size() - at;
            if (piece > n - total) piece = n - total;
            memcpy(into + total, buffer.data() + at, piece);
            total += static_cast<uint32_t>(piece);
            offset += piece;
            continue;
        }
        size_t want = CHUNK;
        if (growth) {
            std::unique_lock<std::mutex> lock(growth->mutex);
            // Waits until bytes past offset are written or the file ends. A stop marks the stream
            // failed.
            if (!waitPast(*growth, lock, offset)) {
                broken = true;
                break;
            }
            if (growth->size <= offset) {
                // Ended here: the end of the data, or a failure.
                if (!growth->whole) broken = true;
                break;
            }
            // want is capped at the confirmed size, so a refill never reads bytes the writer has
            // not finished.
            if (growth->size - offset < want) want = static_cast<size_t>(growth->size - offset);
        }
        buffer.resize(CHUNK);
        // Read at the descriptor's own position, which the progress line
        // measures.
        if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
            buffer.clear();
            broken = true;
            break;
        }
        ssize_t got;
        do got = ::read(fd, buffer.data(), want);
        while (got < 0 && errno == EINTR);
        // Zero bytes on an unregistered or whole file is the plain end of the data. Only an error
        // marks the stream failed.
        if (got <= 0) {
            buffer.clear();
            if (got < 0) broken = true;
            break;
        }
        buffer.resize(static_cast<size_t>(got));
        bufferStart = offset;
    }
    return total;
}
