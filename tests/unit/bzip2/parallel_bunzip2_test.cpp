// Decompression of bzip2 blocks on several threads: exactly the input the
// bzip2 program compressed, for awkward block edges, every block size,
// several streams and false block marks; damaged or trailing data is left
// to the program.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "bzip2/bzip2.h"
#include "bzip2_inputs.h"
#include "memory_streams.h"
#include "runtime/runtime.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// A false mark after every true one, halfway to the next: the decoder
// must find that the stretch up to it is no block.
void falseMarkInEveryBlock(std::vector<BlockMark>& batch) {
    std::vector<BlockMark> with;
    for (size_t i = 0; i < batch.size(); ++i) {
        with.push_back(batch[i]);
        if (i + 1 < batch.size()) with.push_back({(batch[i].bit + batch[i + 1].bit) / 2, i % 2 == 1});
    }
    batch = with;
}

class ParallelBunzip2Test : public testing::Test {
protected:
    ScratchDir dir;

    std::string compressed(const std::string& input, int blockSize) {
        writeFile(dir / "in", input);
        RunResult r = runShell("bzip2 -" + std::to_string(blockSize) + " -c < " +
                               shellQuote(dir / "in") + " > " + shellQuote(dir / "in.bz2"));
        EXPECT_EQ(0, r.status) << r.err;
        return readFile(dir / "in.bz2");
    }

    bool decode(const std::string& bz2, unsigned threads, std::string& out,
                void (*marks)(std::vector<BlockMark>&) = nullptr) {
        MemoryOStream sink;
        bool whole = parallelBunzip2(reinterpret_cast<const unsigned char*>(bz2.data()), bz2.size(),
                                     sink, threads, marks);
        out = sink.data;
        return whole;
    }

    // Ours on 1, 2 and 3 threads, with and without false marks, gives the
    // input back whole.
    void expectWhole(const std::string& bz2, const std::string& input, const std::string& what) {
        for (unsigned threads : {1u, 2u, 3u})
            for (auto marks : {static_cast<void (*)(std::vector<BlockMark>&)>(nullptr),
                               falseMarkInEveryBlock}) {
                std::string out;
                EXPECT_TRUE(decode(bz2, threads, out, marks))
                    << what << ", " << threads << " threads" << (marks ? ", false marks" : "");
                EXPECT_TRUE(out == input)
                    << what << ", " << threads << " threads" << (marks ? ", false marks" : "");
            }
    }
};

}  // namespace

TEST_F(ParallelBunzip2Test, AwkwardBlockEdges) {
    struct Case {
        std::string what;
        std::string input;
        int blockSize;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", "", 9});
    cases.push_back({"one byte", "x", 1});
    cases.push_back({"text over several blocks", sourceLikeText(350000, 3), 1});
    cases.push_back({"random bytes", randomBytes(250000, 5), 1});
    cases.push_back({"one long run", std::string(6000000, '\0'), 1});
    // A run of 300 bytes across the edge where the first block fills.
    for (int shift : {-6, -1, 0, 2}) {
        std::string input = noRuns(CAPACITY_1 + shift, 10 + shift);
        input.append(300, input.back() == 'a' ? 'b' : 'a');
        input += noRuns(1000, 99);
        cases.push_back({"run at capacity " + std::to_string(shift), input, 1});
    }
    // A last block of one byte, and of a few.
    for (size_t extra : {0, 3}) cases.push_back({"last block of " + std::to_string(extra + 1),
                                                 noRuns(CAPACITY_1 + 1 + extra, 30), 1});
    for (const Case& c : cases) expectWhole(compressed(c.input, c.blockSize), c.input, c.what);
}

TEST_F(ParallelBunzip2Test, EveryBlockSize) {
    for (int blockSize = 1; blockSize <= 9; ++blockSize) {
        std::string input = sourceLikeText(100000u * blockSize + 40000, blockSize);
        expectWhole(compressed(input, blockSize), input, "-" + std::to_string(blockSize));
    }
}

TEST_F(ParallelBunzip2Test, SeveralStreams) {
    // As pbzip2 and cat of several files make them: block sizes may differ.
    std::string first = sourceLikeText(250000, 1), second = noRuns(120000, 2);
    expectWhole(compressed(first, 1) + compressed(second, 2) + compressed("", 9),
                first + second, "three streams");
}

TEST_F(ParallelBunzip2Test, DamagedOrTrailingDataIsLeftToTheProgram) {
    std::string input = sourceLikeText(350000, 4);
    std::string bz2 = compressed(input, 1);
    std::string out;
    for (unsigned threads : {1u, 2u}) {
        // Bytes after the stream.
        EXPECT_FALSE(decode(bz2 + "junk", threads, out));
        EXPECT_TRUE(out == input);
        // Cut short, inside the last block and inside the trailer.
        for (size_t cut : {bz2.size() / 2, bz2.size() - 3}) {
            EXPECT_FALSE(decode(bz2.substr(0, cut), threads, out)) << cut;
            EXPECT_EQ(0u, input.rfind(out, 0)) << "not a prefix, cut at " << cut;
        }
        // A flipped bit in the second block: the first block's data only.
        std::string damaged = bz2;
        damaged[damaged.size() / 2] ^= 0x10;
        EXPECT_FALSE(decode(damaged, threads, out));
        EXPECT_LT(out.size(), input.size());
        EXPECT_EQ(0u, input.rfind(out, 0));
        // The combined CRC.
        damaged = bz2;
        damaged[damaged.size() - 2] ^= 0x01;
        EXPECT_FALSE(decode(damaged, threads, out));
        // Not bzip2 at all.
        EXPECT_FALSE(decode("plain text", threads, out));
        EXPECT_FALSE(decode("", threads, out));
    }
}

TEST_F(ParallelBunzip2Test, FileWithItsDigestAndAFailedWrite) {
    std::string input = sourceLikeText(300000, 6);
    std::string bz2 = compressed(input, 1);
    MemoryOStream out;
    Md5Accumulator digest;
    EXPECT_TRUE(parallelBunzip2File(dir / "in.bz2", out, 2, &digest));
    EXPECT_TRUE(out.data == input);
    EXPECT_EQ(md5OfFile(dir / "in.bz2"), digest.finish());
    MemoryOStream full(1000);
    EXPECT_FALSE(parallelBunzip2File(dir / "in.bz2", full, 2, nullptr));
    EXPECT_FALSE(parallelBunzip2File(dir / "missing.bz2", out, 2, nullptr));
}
