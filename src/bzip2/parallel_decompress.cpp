// Decompression on several threads: the calling thread finds the marks,
// hands each stretch between two marks to a worker as a block, and takes
// the results in order, checking that each block starts where the one
// before it ended and each stream's combined CRC.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "bzip2/bzip2.h"
#include "runtime/runtime.h"

namespace {

// Bytes scanned for marks at a time.
constexpr size_t SCAN_PIECE = 1u << 20;
// Marks beyond a block's first that a block may reach when the ones
// before are false, and the most bits a block may have: well above the
// about 1 MB that the least compressible 900 kB block takes.
constexpr size_t MAX_EXTRA_MARKS = 64;
constexpr uint64_t MAX_BLOCK_BITS = 8ull * (2u << 20);

struct Job {
    size_t mark;  // index of the block's mark
    uint64_t start = 0, end = 0;
    int digit = 0;
    std::vector<unsigned char> output;
    uint32_t crc = 0;
    bool ok = false;
    bool done = false;
};

class Decoder {
public:
    Decoder(const unsigned char* data, size_t n, OStream& out, unsigned threads,
            void (*testMarks)(std::vector<BlockMark>&))
        : data(data), n(n), out(out), testMarks(testMarks), limit(2 * threads + 2) {
        if (threads > 1)
            for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { work(); });
    }

    ~Decoder() { stop(); }

    bool run() {
        if (n < 4 || data[0] != 'B' || data[1] != 'Z' || data[2] != 'h' || data[3] < '1' ||
            data[3] > '9')
            return false;
        digit = data[3] - '0';
        guessDigit = digit;
        position = 32;
        // A block mark needs the mark after it to make a job; an end mark
        // none. A block mark that nothing follows is a stream cut short.
        while (!failed && !finished) {
            // A run that is being stopped does not wait for the rest.
            if (stopAsked()) {
                failed = true;
                break;
            }
            if (nextJobMark < marks.size() &&
                (marks[nextJobMark].streamEnd || nextJobMark + 1 < marks.size()))
                submitNext();
            else if (scanned < n)
                scanMore();
            else
                break;
        }
        while (!failed && !finished && takeFront()) {
        }
        stop();
        return finished && !failed;
    }

private:
    void scanMore() {
        size_t to = scanned + SCAN_PIECE < n ? scanned + SCAN_PIECE : n;
        std::vector<BlockMark> batch;
        findBlockMarks(data, n, scanned, to, batch);
        if (testMarks) testMarks(batch);
        marks.insert(marks.end(), batch.begin(), batch.end());
        scanned = to;
    }

    // The block digit the stream that a mark belongs to most likely has:
    // after an end mark, the digit of the stream header that follows it.
    void noteMark(const BlockMark& mark) {
        if (!mark.streamEnd) return;
        size_t next = static_cast<size_t>((mark.bit + 80 + 7) / 8);
        if (next + 4 <= n && data[next] == 'B' && data[next + 1] == 'Z' && data[next + 2] == 'h' &&
            data[next + 3] >= '1' && data[next + 3] <= '9')
            guessDigit = data[next + 3] - '0';
    }

    // Hands the stretch from the next mark to the one after it to a worker
    // (a block mark), or queues the end mark.
    void submitNext() {
        size_t index = nextJobMark++;
        const BlockMark& mark = marks[index];
        auto job = std::make_shared<Job>();
        job->mark = index;
        job->start = mark.bit;
        if (mark.streamEnd) {
            job->done = true;
            noteMark(mark);
        } else {
            job->end = marks[index + 1].bit;
            job->digit = guessDigit;
        }
        if (workers.empty()) {
            if (!mark.streamEnd) decode(*job);
            inOrder.push_back(job);
            while (!inOrder.empty() && !failed && !finished) takeFront();
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        inOrder.push_back(job);
        if (!mark.streamEnd) {
            waiting.push_back(job);
            wake.notify_all();
        }
        while (inOrder.size() >= limit && !failed && !finished) {
            lock.unlock();
            takeFront();
            lock.lock();
        }
    }

    void decode(Job& job) {
        job.ok = job.end - job.start <= MAX_BLOCK_BITS &&
                 decodeBlock(data, job.start, job.end, job.digit, job.output, job.crc);
        job.done = true;
    }

    // Takes the oldest job: writes its block when it starts where the data
    // stands, skips it when it starts inside what is already decoded (a
    // false mark), checks a stream's end. False when there was none.
    bool takeFront() {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (inOrder.empty()) return false;
            job = inOrder.front();
            wake.wait(lock, [&] { return job->done; });
            inOrder.pop_front();
        }
        if (failed || finished) return true;
        const BlockMark& mark = marks[job->mark];
        if (mark.bit < position) return true;
        if (mark.bit > position) {
            failed = true;
            return true;
        }
        if (mark.streamEnd) {
            endStream(mark);
            return true;
        }
        if (!job->ok || job->digit != digit) {
            // The stretch reached a false mark (or had the wrong digit):
            // the block runs on to a later mark.
            if (!redecode(*job)) {
                failed = true;
                return true;
            }
        }
        if (!write(job->output)) {
            failed = true;
            return true;
        }
        combined = ((combined << 1) | (combined >> 31)) ^ job->crc;
        position = job->end;
        return true;
    }

    bool redecode(Job& job) {
        job.digit = digit;
        if (job.end > job.start && decodeBlock(data, job.start, job.end, digit, job.output, job.crc))
            return true;
        for (size_t k = job.mark + 1; k <= job.mark + MAX_EXTRA_MARKS; ++k) {
            while (k + 1 >= marks.size() && scanned < n) scanMore();
            if (k + 1 >= marks.size()) return false;
            uint64_t end = marks[k + 1].bit;
            if (end - job.start > MAX_BLOCK_BITS) return false;
            if (decodeBlock(data, job.start, end, digit, job.output, job.crc)) {
                job.end = end;
                return true;
            }
        }
        return false;
    }

    void endStream(const BlockMark& mark) {
        uint64_t crcBit = mark.bit + 48;
        if (crcBit + 32 > 8ull * n) {
            failed = true;
            return;
        }
        uint32_t stored = 0;
        for (int k = 0; k < 32; ++k) {
            uint64_t bit = crcBit + static_cast<uint64_t>(k);
            stored = (stored << 1) | ((data[bit >> 3] >> (7 - (bit & 7))) & 1u);
        }
        if (stored != combined) {
            failed = true;
            return;
        }
        size_t next = static_cast<size_t>((crcBit + 32 + 7) / 8);
        if (next == n) {
            finished = true;
            return;
        }
        // Another stream follows, or bytes that are none: those are the
        // program's to judge.
        if (next + 4 > n || data[next] != 'B' || data[next + 1] != 'Z' || data[next + 2] != 'h' ||
            data[next + 3] < '1' || data[next + 3] > '9') {
            failed = true;
            return;
        }
        digit = data[next + 3] - '0';
        combined = 0;
        position = 8ull * (next + 4);
    }

    bool write(const std::vector<unsigned char>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            size_t piece = bytes.size() - done;
            if (piece > (1u << 30)) piece = 1u << 30;
            if (out.write(bytes.data() + done, static_cast<uint32_t>(piece)) != piece) return false;
            done += piece;
        }
        return true;
    }

    void work() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return closing || !waiting.empty(); });
            if (waiting.empty()) return;
            std::shared_ptr<Job> job = waiting.front();
            waiting.pop_front();
            lock.unlock();
            Job result;
            result.start = job->start;
            result.end = job->end;
            result.digit = job->digit;
            decode(result);
            lock.lock();
            job->output = std::move(result.output);
            job->crc = result.crc;
            job->ok = result.ok;
            job->done = true;
            wake.notify_all();
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closing = true;
            waiting.clear();
            wake.notify_all();
        }
        for (std::thread& worker : workers) worker.join();
        workers.clear();
    }

    const unsigned char* data;
    size_t n;
    OStream& out;
    void (*testMarks)(std::vector<BlockMark>&);
    size_t limit;

    std::vector<BlockMark> marks;
    size_t scanned = 0;      // bytes scanned for marks
    size_t nextJobMark = 0;  // the next mark to make a job of
    int guessDigit = 0;

    // The joining side.
    uint64_t position = 0;  // bit where the next block or end mark must be
    int digit = 0;          // of the stream being decoded
    uint32_t combined = 0;
    bool failed = false;
    bool finished = false;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Job>> inOrder;
    std::deque<std::shared_ptr<Job>> waiting;
    std::vector<std::thread> workers;
    bool closing = false;
};

}  // namespace

bool parallelBunzip2(const unsigned char* data, size_t n, OStream& out, unsigned threads,
                     void (*testMarks)(std::vector<BlockMark>&)) {
    if (threads < 1) threads = 1;
    Decoder decoder(data, n, out, threads, testMarks);
    return decoder.run();
}

bool parallelBunzip2File(const std::string& path, OStream& out, unsigned threads,
                         Md5Accumulator* input) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_size <= 0) {
        ::close(fd);
        return false;
    }
    size_t n = static_cast<size_t>(info.st_size);
    void* map = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return false;
    madvise(map, n, MADV_SEQUENTIAL);
    const unsigned char* data = static_cast<const unsigned char*>(map);
    // The digest of the file is taken beside the decoding.
    std::thread digest;
    if (input) digest = std::thread([input, data, n] { input->add(data, n); });
    bool ok = parallelBunzip2(data, n, out, threads);
    if (digest.joinable()) digest.join();
    munmap(map, n);
    return ok;
}
