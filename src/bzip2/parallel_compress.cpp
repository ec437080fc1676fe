// The whole compression: the calling thread reads the input, finds the block
// edges and joins the results in order; worker threads compress the blocks.
#include <bzlib.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "bzip2/bzip2.h"

// Cuts the reported version string at its first comma; a string with no comma is returned whole.
std::string libbz2Release() {
    std::string version = BZ2_bzlibVersion();
    size_t comma = version.find(',');
    return comma == std::string::npos ? version : version.substr(0, comma);
}

namespace {

// Bytes asked of the input per read (256 KiB); a read that returns fewer marks the end of the
// input.
constexpr uint32_t READ_PIECE = 256u << 10;

// A worker empties input once the block is compressed; done and ok are set under the pool's mutex.
struct Job {
    std::vector<unsigned char> input;
    CompressedBlock result;
    bool done = false;
    bool ok = false;
};

// Blocks in input order; workers take them from `waiting`, the joiner from
// the front of `inOrder` once they are done.
class BlockPool {
public:
    // With a single thread no workers start, and submit compresses and joins each block inline on
    // the calling thread.
    BlockPool(OStream& out, int blockSize, unsigned threads)
        : joiner(out, blockSize), blockSize(blockSize), limit(2 * threads) {
        if (threads > 1)
            for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { work(); });
    }

    ~BlockPool() { stop(); }

    // When limit blocks are already queued, the calling thread joins finished blocks from the
    // front first, so at most 2 * threads blocks are held at once.
    void submit(std::vector<unsigned char>&& input) {
        auto job = std::make_shared<Job>();
        job->input = std::move(input);
        if (workers.empty()) {
            job->ok = compressBlock(job->input.data(), job->input.size(), blockSize, job->result);
            ok = ok && job->ok && joiner.add(job->result);
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        while (inOrder.size() >= limit) joinFront(lock);
        inOrder.push_back(job);
        waiting.push_back(job);
        wake.notify_all();
    }

    // False once a block failed or a write fell short: the rest need not
    // be compressed. (ok is only touched by the calling thread.)
    bool healthy() const { return ok; }

    // Joins every block, then writes the trailer. False when anything failed.
    bool finish() {
        {
            std::unique_lock<std::mutex> lock(mutex);
            while (!inOrder.empty()) joinFront(lock);
        }
        stop();
        return joiner.finish() && ok;
    }

private:
    // The lock is released around joiner.add so workers keep compressing during the write. Once ok
    // is false, the short-circuit stops any further block from being written.
    void joinFront(std::unique_lock<std::mutex>& lock) {
        std::shared_ptr<Job> job = inOrder.front();
        wake.wait(lock, [&] { return job->done; });
        inOrder.pop_front();
        lock.unlock();
        ok = ok && job->ok && joiner.add(job->result);
        lock.lock();
    }

    // A worker returns only when closing is set and waiting is empty, so jobs still queued at
    // stop() are compressed before the threads end.
    void work() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return closing || !waiting.empty(); });
            if (waiting.empty()) return;
            std::shared_ptr<Job> job = waiting.front();
            waiting.pop_front();
            lock.unlock();
            bool good = compressBlock(job->input.data(), job->input.size(), blockSize, job->result);
            // Swapping with an empty vector frees the block's input as soon as it has been
            // compressed, rather than when the job is joined.
            std::vector<unsigned char>().swap(job->input);
            lock.lock();
            job->ok = good;
            job->done = true;
            wake.notify_all();
        }
    }

    // Called by finish() and again by the destructor; the second call finds workers cleared and
    // joins nothing.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closing = true;
            wake.notify_all();
        }
        for (std::thread& worker : workers) worker.join();
        workers.clear();
    }

    StreamJoiner joiner;
    int blockSize;
    size_t limit;
    bool ok = true;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Job>> inOrder;
    std::deque<std::shared_ptr<Job>> waiting;
    std::vector<std::thread> workers;
    bool closing = false;
};

}  // namespace

bool parallelBzip2(IStream& in, OStream& out, int blockSize, unsigned threads) {
    if (blockSize < 1 || blockSize > 9) return false;
    if (threads < 1) threads = 1;
    BlockPool pool(out, blockSize, threads);
    BlockScanner scanner(blockSize);
    // `current` holds the input from the current block's first byte on;
    // `scanned` of its bytes have been through the scanner.
    std::vector<unsigned char> current;
    size_t scanned = 0;
    uint64_t blockStart = 0;
    bool atEnd = false;
    // Reads more only when every held byte has been scanned; the loop ends once the input has
    // ended and all of it is scanned.
    while (!atEnd || scanned < current.size()) {
        if (!pool.healthy()) return false;
        if (scanned == current.size()) {
            current.resize(scanned + READ_PIECE);
            uint32_t got = in.read(current.data() + scanned, READ_PIECE);
            current.resize(scanned + got);
            if (got < READ_PIECE) atEnd = true;
            continue;
        }
        bool found = false;
        uint64_t edge = 0;
        scanned += scanner.scan(current.data() + scanned, current.size() - scanned, found, edge);
        if (!found) continue;
        // The edge may lie before the scanned point when a run carries over. Example: blockStart
        // 0, edge 899981, 1048576 bytes held: the next block keeps bytes from 899981 on, and
        // scanned drops by 899981.
        size_t cut = static_cast<size_t>(edge - blockStart);
        std::vector<unsigned char> next(current.begin() + static_cast<std::ptrdiff_t>(cut),
                                        current.end());
        current.resize(cut);
        pool.submit(std::move(current));
        current = std::move(next);
        scanned -= cut;
        blockStart = edge;
    }
    uint64_t edge = 0;
    // When the last block is exactly full, the run still in progress opens one more block, which
    // is cut off here like any other.
    if (scanner.finish(edge)) {
        size_t cut = static_cast<size_t>(edge - blockStart);
        std::vector<unsigned char> next(current.begin() + static_cast<std::ptrdiff_t>(cut),
                                        current.end());
        current.resize(cut);
        pool.submit(std::move(current));
        current = std::move(next);
    }
    // Empty input submits nothing, so only the header and trailer are written.
    if (!current.empty()) pool.submit(std::move(current));
    return pool.finish();
}

namespace {

// Writes into a file and hands the bytes to a digest.
class DigestedOStream : public OStream {
public:
    DigestedOStream(OFStream& out, Md5Accumulator* digest) : out(out), digest(digest) {}
    // The digest receives every byte offered, even when the file write falls short.
    uint32_t write(const void* buffer, uint32_t n) override {
        if (digest) digest->add(buffer, n);
        return out.write(buffer, n);
    }

private:
    OFStream& out;
    Md5Accumulator* digest;
};

}  // namespace

bool parallelBzip2File(const std::string& input, const std::string& output, int blockSize,
                       unsigned threads, Md5Accumulator* written) {
    FollowingIStream in(input);
    if (!in.isOpen()) return false;
    OFStream out(output);
    if (!out.isOpen()) return false;
    DigestedOStream digested(out, written);
    bool ok = parallelBzip2(in, digested, blockSize, threads);
    // The file is closed even after a failure; in.failed() reports an input that ended not whole.
    return out.close() && ok && !in.failed();
}
