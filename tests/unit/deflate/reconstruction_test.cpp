// Round trips through the deflate reconstruction: streams made by zlib with
// every level and several settings and flushes, by the installed gzip
// encoders, hand-made edge cases; damaged records and wrong data fail cleanly.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>

#include "deflate/internal.h"
#include "deflate_test_util.h"
#include "test_support.h"

using namespace dtest;
using recon::Result;

namespace {

const std::string& sample() {
    static const std::string s = testsupport::sourceLikeText(90000, 7) +
                                 testsupport::randomBytes(9000, 8) + std::string(3000, 'a') +
                                 testsupport::sourceLikeText(40000, 9);
    return s;
}

struct ZlibCase {
    const char* name;
    ZlibSettings s;
};

ZlibSettings with(int level, int memLevel = 8, int strategy = Z_DEFAULT_STRATEGY, size_t chunk = 0,
                  int flush = Z_NO_FLUSH, int windowBits = -15) {
    ZlibSettings s;
    s.level = level;
    s.memLevel = memLevel;
    s.strategy = strategy;
    s.chunk = chunk;
    s.flush = flush;
    s.windowBits = windowBits;
    return s;
}

}  // namespace

TEST(Reconstruction, ZlibStreamsRoundTripWithAlmostNoCorrections) {
    std::vector<ZlibCase> cases;
    for (int level = 1; level <= 9; ++level) cases.push_back({"level", with(level)});
    cases.push_back({"memLevel 9", with(6, 9)});
    cases.push_back({"gzip wrapper", with(9, 8, Z_DEFAULT_STRATEGY, 0, Z_NO_FLUSH, 31)});
    for (const ZlibCase& c : cases) {
        std::string z = zlibCompress(sample(), c.s);
        RoundTrip t = roundTrip(z, sample(), c.s.windowBits > 15);
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.s.level));
        ASSERT_EQ(t.make, Result::Ok);
        EXPECT_TRUE(t.exact);
        EXPECT_EQ(t.stats.tokenMisses, 0u);
        EXPECT_LE(t.record.size(), 64 + z.size() / 200);
    }
}

TEST(Reconstruction, StoredFixedFlushedAndFilteredStreamsRoundTrip) {
    const ZlibCase cases[] = {
        {"stored (level 0)", with(0)},
        {"fixed Huffman", with(6, 8, Z_FIXED)},
        {"Huffman only", with(6, 8, Z_HUFFMAN_ONLY)},
        {"run lengths", with(6, 8, Z_RLE)},
        {"filtered", with(6, 8, Z_FILTERED)},
        {"sync flush every 1000 bytes", with(6, 8, Z_DEFAULT_STRATEGY, 1000, Z_SYNC_FLUSH)},
        {"full flush every 7000 bytes", with(1, 8, Z_DEFAULT_STRATEGY, 7000, Z_FULL_FLUSH)},
        {"partial flush every 3000 bytes", with(9, 8, Z_DEFAULT_STRATEGY, 3000, Z_PARTIAL_FLUSH)},
        {"block flush every 5000 bytes", with(4, 8, Z_DEFAULT_STRATEGY, 5000, Z_BLOCK)},
    };
    for (const ZlibCase& c : cases) {
        std::string z = zlibCompress(sample(), c.s);
        RoundTrip t = roundTrip(z, sample(), false);
        SCOPED_TRACE(c.name);
        ASSERT_EQ(t.make, Result::Ok);
        EXPECT_TRUE(t.exact);
    }
}

TEST(Reconstruction, EmptyAndOneByteInputs) {
    for (const std::string& data : {std::string(), std::string("x")}) {
        for (int wbits : {-15, 31}) {
            for (int level : {0, 1, 6, 9}) {
                std::string z = zlibCompress(data, with(level, 8, Z_DEFAULT_STRATEGY, 0, Z_NO_FLUSH, wbits));
                RoundTrip t = roundTrip(z, data, wbits > 15);
                SCOPED_TRACE("size " + std::to_string(data.size()) + " level " + std::to_string(level));
                ASSERT_EQ(t.make, Result::Ok);
                EXPECT_TRUE(t.exact);
            }
        }
    }
}

namespace {
// A deflate writer of the test's own for hand-made streams.
struct Bits {
    std::string out;
    uint64_t acc = 0;
    int n = 0;
    void put(uint32_t v, int k) {
        acc |= uint64_t(v) << n;
        n += k;
        while (n >= 8) { out.push_back(char(acc & 255)); acc >>= 8; n -= 8; }
    }
    void putCode(uint32_t code, int len) {  // Huffman codes go most significant bit first
        for (int i = len - 1; i >= 0; --i) put((code >> i) & 1, 1);
    }
    void fixedLiteral(int c) {
        if (c < 144) putCode(0x30 + c, 8); else putCode(0x190 + c - 144, 9);
    }
};
}  // namespace

TEST(Reconstruction, HandMadeStreamWithFarMatchOddPaddingAndTrailingBits) {
    std::string data = testsupport::randomBytes(32768, 21);
    data += data.substr(0, 258) + "tail";
    Bits b;
    // A stored block with padding bits that are not zero.
    b.put(0, 1); b.put(0, 2); b.put(5, 5);
    b.put(1000, 16); b.put(1000 ^ 0xFFFF, 16);
    for (int i = 0; i < 1000; ++i) b.put(uint8_t(data[i]), 8);
    // A fixed block: the rest as literals, then length 258 at distance 32768.
    b.put(0, 1); b.put(1, 2);
    for (int i = 1000; i < 32768; ++i) b.fixedLiteral(uint8_t(data[i]));
    b.putCode(0xC5, 8);          // code 285: length 258
    b.putCode(29, 5); b.put(8191, 13);  // distance code 29: 24577 + 8191 = 32768
    b.putCode(0, 7);             // end of block
    // An empty fixed block, then a final stored block, then set bits after it.
    b.put(0, 1); b.put(1, 2); b.putCode(0, 7);
    b.put(1, 1); b.put(1, 2);
    for (char c : std::string("tail")) b.fixedLiteral(uint8_t(c));
    b.putCode(0, 7);
    int rest = (8 - b.n % 8) % 8;
    b.put((1u << rest) - 1, rest);
    std::string check;
    ASSERT_TRUE(zlibInflate(b.out, -15, check));
    ASSERT_EQ(check, data);
    RoundTrip t = roundTrip(b.out, data, false);
    ASSERT_EQ(t.make, Result::Ok);
    EXPECT_TRUE(t.exact);
}

TEST(Reconstruction, GzipMembersHeadersAndTrailingBytesComeBackExactly) {
    std::string a = sample().substr(0, 50000), b = sample().substr(50000);
    std::string z1 = zlibCompress(a, with(6, 8, Z_DEFAULT_STRATEGY, 0, Z_NO_FLUSH, 31));
    std::string z2 = zlibCompress(b, with(1, 8, Z_DEFAULT_STRATEGY, 0, Z_NO_FLUSH, 31));
    // The second member carries a name, a comment and an mtime.
    std::string named = z2.substr(0, 3) + char(8 | 16) + std::string("\x01\x02\x03\x04\x00\x03", 6) +
                        std::string("name.tar\0", 9) + std::string("a comment\0", 10) + z2.substr(10);
    std::string file = z1 + named + std::string(512, '\0');
    RoundTrip t = roundTrip(file, a + b, true);
    ASSERT_EQ(t.make, Result::Ok);
    EXPECT_TRUE(t.exact);
}

TEST(Reconstruction, InstalledEncodersRoundTrip) {
    testsupport::ScratchDir dir;
    std::string data = sample();
    testsupport::writeFile(dir / "data", data);
    // Each command, and the largest record it may need in thousandths of the stream (0: any).
    const struct { const char* cmd; int permille; } commands[] = {
        {"gzip -1 -n -c data", 1}, {"gzip -9 -c data", 1}, {"gzip --rsyncable -c data", 0}, {"pigz -c data", 1},
        {"pigz -11 -c data", 0}, {"libdeflate-gzip -1 -c data", 0}, {"libdeflate-gzip -12 -c data", 0},
        {"zopfli --i1 -c data", 0}, {"busybox gzip -c data", 1}, {"7z a -tgzip -mx=9 -so x data", 0},
        // Node's zlib as npm packs tarballs (level 9) and at its default level.
        {"node -e \"process.stdout.write(require('zlib').gzipSync(require('fs').readFileSync('data'),{level:9}))\"", 5},
        {"node -e \"process.stdout.write(require('zlib').gzipSync(require('fs').readFileSync('data')))\"", 5},
    };
    int ran = 0;
    for (const auto& c : commands) {
        std::string cmd = c.cmd, program = cmd.substr(0, cmd.find(' '));
        if (testsupport::runShell("command -v " + program).status != 0) continue;
        testsupport::RunResult r = testsupport::runShell(cmd + " > out.gz 2>/dev/null", dir.path());
        if (r.status != 0) continue;  // a setting this build of the program lacks
        ++ran;
        std::string gz = testsupport::readFile(dir / "out.gz");
        RoundTrip t = roundTrip(gz, data, true);
        SCOPED_TRACE(cmd);
        ASSERT_EQ(t.make, Result::Ok);
        EXPECT_TRUE(t.exact);
        if (c.permille) {
            EXPECT_LE(t.record.size() * 1000, gz.size() * c.permille + 64000) << t.stats.model;
        }
    }
    EXPECT_GT(ran, 0);
}

TEST(Reconstruction, DamagedRecordsFailCleanly) {
    std::string data = sample().substr(0, 60000);
    std::string z = zlibCompress(data, with(9, 8, Z_DEFAULT_STRATEGY, 0, Z_NO_FLUSH, 31));
    // A record with real corrections: re-split the blocks so they disagree with the model.
    std::string z6 = zlibCompress(data, with(6, 8, Z_DEFAULT_STRATEGY, 4000, Z_SYNC_FLUSH, 31));
    for (const std::string& stream : {z, z6}) {
        RoundTrip t = roundTrip(stream, data, true);
        ASSERT_TRUE(t.exact);
        const std::string& rec = t.record;
        std::vector<std::string> bad;
        for (size_t n : {size_t(0), size_t(5), size_t(23), rec.size() / 2, rec.size() - 1})
            bad.push_back(rec.substr(0, n));
        for (size_t i = 0; i < rec.size(); i += 1 + rec.size() / 40) {
            std::string r = rec;
            r[i] = char(r[i] ^ (1 << (i % 8)));
            bad.push_back(r);
        }
        bad.push_back(rec + std::string(100, '\xff'));
        int refused = 0;
        for (const std::string& r : bad) {
            recon::MemorySource rs(r), ds(data);
            std::string out;
            recon::StringSink os(out);
            Result res = recon::rebuildGzip(rs, ds, os);
            // An error, or bytes (right or wrong: the digest check decides), never unbounded.
            if (res != Result::Ok) ++refused;
            EXPECT_LE(out.size(), stream.size() + 1024 * 1024);
        }
        EXPECT_GT(refused, 0);
        // Truncations are always detected (a record without corrections may be
        // only about ten bytes long).
        for (size_t n : {size_t(0), size_t(10), rec.size() / 2}) {
            if (n >= rec.size()) continue;
            std::string r = rec.substr(0, n), out;
            recon::MemorySource rs(r), ds(data);
            recon::StringSink os(out);
            EXPECT_NE(recon::rebuildGzip(rs, ds, os), Result::Ok);
        }
    }
}

TEST(Reconstruction, WrongDataOrNoDeflateIsRefused) {
    std::string data = sample().substr(0, 20000);
    std::string z = zlibCompress(data, with(6, 8, Z_DEFAULT_STRATEGY, 0, Z_NO_FLUSH, 31));
    std::string other = data;
    other[12345] ^= 1;
    EXPECT_EQ(roundTrip(z, other, true).make, Result::DataMismatch);
    EXPECT_EQ(roundTrip(z, data + "x", true).make, Result::DataMismatch);
    EXPECT_EQ(roundTrip("not gzip at all", data, true).make, Result::BadStream);
    EXPECT_EQ(roundTrip(z.substr(0, z.size() / 2), data, true).make, Result::BadStream);
    // The record of a raw stream does not pass as a gzip one.
    std::string raw = zlibCompress(data, with(6));
    RoundTrip t = roundTrip(raw, data, false);
    ASSERT_TRUE(t.exact);
    recon::MemorySource rs(t.record), ds(data);
    std::string out;
    recon::StringSink os(out);
    EXPECT_EQ(recon::rebuildGzip(rs, ds, os), Result::BadCorrections);
}

namespace {
// The data and record of a published version-1 record: made by the first
// release of the engine for a zlib stream (level 6, run-length strategy, gzip
// wrapper, a sync flush every 5000 bytes) of 9796 bytes, CRC-32 75f77b29.
std::string version1Data() {
    return testsupport::sourceLikeText(12000, 31) + std::string(700, 'z') +
           testsupport::sourceLikeText(6000, 32);
}
std::string version1Record() {
    const char* hex =
        "504b44460101000f0400040004000800fa7e0010ff3f000000110f4584000000"
        "000002019e486069c47ffffe75ea2a051cbe9df7c9ddd3b6582a58968ecd601d"
        "9787b37b26eb62d5d4c0ec4dc269d23bc86589610619b65277cc3be5555db254"
        "b0dc158a942ac04502d167fe179bf66926cd1d9c606ca73c695a815b41f69b93"
        "603886a045704b39cd893f92684da21f0987983779b4d0c49fe735915fc5e51a"
        "851d1143d72dac4a1d064c177c2f45dc504ec721f760e7f8dc68370ee59fb5a0"
        "77845e5d56105b2865562746cc8d341732aea36c484e3847d1c49734a7baa530"
        "7e9d1ceaf3165dddede19e7438db930c1a28f732c49bbc59c8136900";
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(char(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}
Result rebuildRecord(const std::string& record, const std::string& data, std::string& out) {
    recon::MemorySource rs(record), ds(data);
    recon::StringSink os(out);
    return recon::rebuildGzip(rs, ds, os);
}
}  // namespace

TEST(Reconstruction, PublishedVersion1RecordStillRebuildsExactly) {
    std::string rec = version1Record(), data = version1Data(), out;
    ASSERT_EQ(rec.size(), 252u);
    ASSERT_EQ(rec[4], 1);
    ASSERT_EQ(rebuildRecord(rec, data, out), Result::Ok);
    EXPECT_EQ(out.size(), 9796u);
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())), 0x75f77b29u);
    std::string check;
    ASSERT_TRUE(zlibInflate(out, 31, check));
    EXPECT_EQ(check, data);
}

namespace {
// Published version-2 records, made by the release that introduced that
// version, of libdeflate-gzip -6 (each block's own shortest match, the
// CRC-32C hash) and -12 (shorter matches at the predicted distance) over
// the data below.
std::string version2Data() {
    return testsupport::sourceLikeText(6000, 41) + std::string(300, 'q') + testsupport::sourceLikeText(3000, 42);
}
std::string fromHex(const char* hex) {
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(char(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// A stored record and what it rebuilds to.
struct StoredRecord {
    const char* hex;
    size_t size;
    uint32_t crc;
};

// Rebuilds each stored record of `version` over version2Data(): the size
// and CRC of the output, and with `inflates` that it inflates to the data.
template <size_t N>
void expectStoredRecordsRebuild(const StoredRecord (&records)[N], char version, bool inflates,
                                const std::string& data = version2Data()) {
    for (const StoredRecord& r : records) {
        std::string rec = fromHex(r.hex), out;
        ASSERT_EQ(rec[4], version);
        ASSERT_EQ(rebuildRecord(rec, data, out), Result::Ok);
        EXPECT_EQ(out.size(), r.size);
        EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())), r.crc);
        if (!inflates) continue;
        std::string check;
        ASSERT_TRUE(zlibInflate(out, 31, check));
        EXPECT_EQ(check, data);
    }
}
}  // namespace

TEST(Reconstruction, PublishedVersion2RecordsStillRebuildExactly) {
    const StoredRecord records[] = {
        {
        "504b44460201010f2300020141004100fa7e0010ff3f00000402010000110f45"
        "840000000000007f9c45457ffffffffffffe0ce2738d31ee18048aff721b2397"
        "f67e40789504c7ac6aab238463c126e48ff6bc92b1e443fe6c0cedbe449f9669"
        "08a6e3001f6000000003b782f19977e899402c4b5b14c64089445da7f8103c6b"
        "88fffd2ab10ac56b79bb0a751777531c9efe941ee04c8240e7186b89fa00",
         2492, 0x85ca9a15u},
        {
        "504b44460201010f8000080010008000fa7e0010ff3f00000400020000110f45"
        "840000000000017f9c4547fe59886cef3171c5fc9fce455fd4014476f20b593c"
        "fba72dab359a87a9dbb476bbc7b2a21962565f346eaf197f9e1011878403093b"
        "3fa3bf0395fe907ad072aa09aceb70b24d4482a7c6f4c228b7ca57d109b8c587"
        "ff4e7493330a47afc0355616d5dd4e6815c0b2bc3c7ada9d01f3fc3b0ec9962a"
        "66281d69a6383dd9af7cd5c4e8bd97e43a0c213a3e9c5827fd7445284eda9423"
        "0c86b3f797345a68d547343569bd0f26a3b234b5d278293dd6d740c13872f908"
        "c0ac0c46b734fb9db0235ad2e2f5056961a91b10f1b0cdab4688f89e852e159f"
        "d91293d361034793c37c6727098905d8744c27c2b822495f104adabe3a00f3a0"
        "8bde42a225216d7b1d64ccde0f0a85132fc57e8fd9988d6130cb4745a70bce3f"
        "c415f295d08a6cd3e83c2df1ebb5220782a4d763b7c6f776a40e5f7c86b278de"
        "65576269b44d44b9a36832e4b0df5469aaaaa76e2c2e2d76a4b49fcd7097116c"
        "d86b8aa427de656cac022c4d8a3f529e32000000",
         2339, 0x6f8c950du},
    };
    expectStoredRecordsRebuild(records, 2, true);
}

TEST(Reconstruction, PublishedVersion3RecordsStillRebuildExactly) {
    // Made by the release that introduced version 3, over the data of the
    // version-2 records: Node's zlib at level 9 (index 19: zlib's level 9
    // with shortest match 4) and libdeflate-gzip -12 (index 18, level 6 with
    // shortest match 4, with shorter matches at the predicted distance).
    const StoredRecord records[] = {
        {"504b4446030113530c", 2475, 0xf17defc3u},
        {
        "504b444603019258cb20f5d8ff54c6c168f851964f443df163b6e97df80ea4ca"
        "9bb8fa32ab98848dd5bcaf4c20fc2681297011ae402662c579cfae66e4a66835"
        "74bb4f339d0e9c4bfc5c59eacd93737bffe038f13b9688ddae9f319fe1af028f"
        "ef5f69ee679cd3386c151c10d761f907e643d766c74a6881cafa6e073b07ad5e"
        "1b321f2f96e16438d34c37f382dbb1c769c9b7343468594b7503aa2ef0602e1b"
        "28e1afee98c4d21098dfc25124b70cc9d883ac8bb9b5805d483eb68616625e7d"
        "dfa23ed4b92ffa799e7d696d0453ab4a4fa9d38332e4adb7e58417bdba1cdaa0"
        "19c0d7ef52c2cfa4c4e0741091655fa637c386a766cb504e1ac54d0aa9bd750e"
        "38312f3bc0e394ce48d60ebcca9c3d371561dfa359f46dabfc82e4be0b590604"
        "574197eae852afbed69806ae76b0cae13fb2f9c9d5ba5146403a2e7d63b5198a"
        "feb54b49b1c84f351d99316fc1e11ef9f13ed20093bb5eade646e41bba821d7e"
        "c9fb1167ec0b5697f49fcbd563a0",
         2339, 0x6f8c950du},
    };
    expectStoredRecordsRebuild(records, 3, false);
}

TEST(Reconstruction, NearOptimalParsersGetParseModelRecords) {
    // The parse model (record version 4, settings 87-91) for encoders that
    // parse near-optimally; its records rebuild exactly, and damaged ones
    // fail or give bytes the digest check refuses, never unbounded output.
    testsupport::ScratchDir dir;
    std::string data = sample();
    testsupport::writeFile(dir / "data", data);
    const struct { const char* cmd; int permille; } commands[] = {
        {"libdeflate-gzip -12 -c data", 15}, {"7z a -tgzip -mx=9 -so x data", 30},
        {"7z a -tgzip -mx=7 -so x data", 40}, {"zopfli --i5 -c data", 60},
    };
    int ran = 0;
    for (const auto& c : commands) {
        std::string cmd = c.cmd, program = cmd.substr(0, cmd.find(' '));
        if (testsupport::runShell("command -v " + program).status != 0) continue;
        if (testsupport::runShell(cmd + " > out.gz 2>/dev/null", dir.path()).status != 0) continue;
        ++ran;
        std::string gz = testsupport::readFile(dir / "out.gz");
        RoundTrip t = roundTrip(gz, data, true);
        SCOPED_TRACE(cmd);
        ASSERT_EQ(t.make, Result::Ok);
        EXPECT_TRUE(t.exact);
        ASSERT_GE(t.record.size(), 7u);
        EXPECT_EQ(t.record[4], 4);
        EXPECT_GE(uint8_t(t.record[6]), 87);
        EXPECT_LE(t.record.size() * 1000, gz.size() * c.permille) << t.stats.model;
        int refused = 0, cases = 0;
        for (size_t i = 7; i < t.record.size(); i += 1 + t.record.size() / 16, ++cases) {
            std::string r = t.record, out;
            r[i] = char(r[i] ^ (1 << (i % 8)));
            if (rebuildRecord(r, data, out) != Result::Ok) ++refused;
            EXPECT_LE(out.size(), gz.size() + 1024 * 1024);
        }
        std::string cut = t.record.substr(0, t.record.size() / 2), out;
        EXPECT_NE(rebuildRecord(cut, data, out), Result::Ok);
        EXPECT_GT(refused, 0);
    }
    EXPECT_GT(ran, 0);
}

TEST(Reconstruction, RecordVersionsAndSettingsNotKnownAreRefused) {
    std::string v1 = version1Record(), data = version1Data();
    // Version 2: four more setting bytes after the version-1 ones.
    auto v2 = [&](uint8_t minMatch, uint8_t hashMode, uint8_t flags, uint8_t reserved) {
        std::string r = v1.substr(0, 24);
        r[4] = 2;
        r += std::string{char(minMatch), char(hashMode), char(flags), char(reserved)};
        return r + v1.substr(24);
    };
    // A later version is told apart from a damaged record: the applier asks for an upgrade.
    for (uint8_t version : {7, 255}) {
        std::string r = v1, out;
        r[4] = char(version);
        EXPECT_EQ(rebuildRecord(r, data, out), Result::NewerRecord);
        EXPECT_TRUE(out.empty());
    }
    const std::string bad[] = {
        [&] { std::string r = v1; r[4] = 0; return r; }(),
        v2(5, 0, 0, 0), v2(2, 0, 0, 0), v2(4, 3, 0, 0), v2(4, 1, 4, 0), v2(4, 1, 0, 1), v1.substr(0, 24) + std::string(1, '\2'),
    };
    for (const std::string& r : bad) {
        std::string out;
        EXPECT_EQ(rebuildRecord(r, data, out), Result::BadCorrections);
        EXPECT_TRUE(out.empty());
    }
}

TEST(Reconstruction, Version3NamesKnownSettingsOrCarriesThem) {
    std::string data = sample().substr(0, 30000);
    std::string z = zlibCompress(data, with(6, 8, Z_DEFAULT_STRATEGY, 0, Z_NO_FLUSH, 31));
    RoundTrip t = roundTrip(z, data, true);
    ASSERT_TRUE(t.exact);
    const std::string& rec = t.record;
    ASSERT_EQ(rec.substr(0, 6), std::string("PKDF\3\1", 6));
    ASSERT_EQ(rec[6], 0);  // the first known settings: zlib's level 6
    EXPECT_LE(rec.size(), 16u);
    // The same settings written out in full, as version 2 lays them out.
    const uint8_t level6[22] = {1, 15, 128, 0, 8, 0, 16, 0, 128, 0, 0xFA, 0x7E, 0, 0x10, 0xFF, 0x3F, 0, 0, 3, 0, 0, 0};
    std::string explicitRec = rec.substr(0, 6) + char(127) + std::string(reinterpret_cast<const char*>(level6), 22) + rec.substr(7);
    std::string out;
    ASSERT_EQ(rebuildRecord(explicitRec, data, out), Result::Ok);
    EXPECT_EQ(out, z);
    // Settings no version-3 reader knows, bad explicit settings, a cut header.
    std::string noFlag = explicitRec;
    noFlag[6] = char(127 | 128);
    std::string badHash = explicitRec;
    badHash[7 + 19] = 3;
    // Version 3 names only the settings before the parse model (87 on); version 4 only those before
    // zlib-ng's levels 1-6 (92 on); version 5 only those to 98, version 6 those in the table (to 104).
    auto named = [&](uint8_t version, uint8_t index) {
        std::string r = rec.substr(0, 6) + char(index) + rec.substr(7);
        r[4] = char(version);
        return r;
    };
    for (const std::string& r : {named(3, 126), named(3, 87), named(3, 92), named(4, 92), named(4, 98), named(4, 99),
                                 named(5, 99), named(5, 102), named(5, 126), named(5, 103), named(6, 105), named(6, 126), noFlag,
                                 badHash, explicitRec.substr(0, 20), rec.substr(0, 6)}) {
        std::string o;
        EXPECT_EQ(rebuildRecord(r, data, o), Result::BadCorrections);
        EXPECT_TRUE(o.empty());
    }
}

namespace {
// The gzip file the model itself writes with the given settings: its tokens
// in blocks of the setting's split, each with the model's dynamic header.
// With literalEvery, every so many predicted matches in [departFrom,
// departTo) go out as a literal instead (counted in *departed), as an
// encoder fed in small pieces does.
std::string modelStream(const recon::ModelParams& p, const std::string& data, size_t literalEvery = 0,
                        size_t* departed = nullptr, int64_t departFrom = 0, int64_t departTo = INT64_MAX) {
    std::string deflated;
    recon::StringSink sink(deflated);
    recon::BitWriter w(sink);
    recon::MemorySource src(data);
    recon::Window win(src);
    recon::Model model(p, win);
    int64_t pos = 0;
    size_t matches = 0;
    std::vector<uint32_t> tokens;
    bool final = false;
    while (!final) {
        while (tokens.size() < p.split && !win.atEnd(pos)) {
            uint32_t t = model.predict(pos, INT64_MAX).token;
            if (literalEvery && pos >= departFrom && pos < departTo && recon::isMatch(t) &&
                ++matches % literalEvery == 0) {
                t = static_cast<uint8_t>(data[static_cast<size_t>(pos)]);
                ++*departed;
            }
            model.apply(pos, t);
            tokens.push_back(t);
            pos += recon::tokenLength(t);
        }
        final = win.atEnd(pos);
        uint32_t lf[recon::LITLEN_CODES] = {}, df[recon::DIST_CODES] = {};
        for (uint32_t t : tokens) {
            if (!recon::isMatch(t)) { lf[t]++; continue; }
            lf[257 + recon::lengthCode(recon::tokenLength(t))]++;
            df[recon::distanceCode(recon::tokenDistance(t))]++;
        }
        lf[256] = 1;
        recon::BlockHead head;
        head.type = 2;
        head.final = final;
        recon::buildLengths(lf, recon::LITLEN_CODES, 15, head.litLen);
        recon::buildLengths(df, recon::DIST_CODES, 15, head.distLen);
        recon::headerFor(head);
        recon::writeBlock(w, head, tokens, win, pos);
        tokens.clear();
    }
    w.put(0, 7);
    w.flush();
    deflated.resize(static_cast<size_t>((w.bitPosition() - 7 + 7) / 8));
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    gz += deflated;
    for (uint32_t v : {static_cast<uint32_t>(crc), static_cast<uint32_t>(data.size())})
        for (int i = 0; i < 4; ++i) gz.push_back(char(v >> 8 * i));
    return gz;
}
}  // namespace

namespace {
// Binary records of four bytes, in groups of 64 each followed by the same
// records with the top bit of their fourth byte flipped: hashes of four
// bytes that leave that bit out put both on one chain, and a length-3 match
// is found there. No four bytes recur otherwise.
std::string nearCollisions(size_t groups) {
    std::string s;
    uint32_t x = 5;
    for (size_t g = 0; g < groups; ++g) {
        std::string first;
        for (size_t k = g * 64; k < g * 64 + 64; ++k) {
            x = x * 1103515245u + 12345u;
            first += std::string{static_cast<char>(k & 0xFF), static_cast<char>(1 + (k >> 8)), '\0',
                                 static_cast<char>(x >> 16)};
        }
        std::string second = first;
        for (size_t i = 3; i < second.size(); i += 4) second[i] = static_cast<char>(second[i] ^ 0x80);
        s += first + second;
    }
    return s;
}
}  // namespace

TEST(Reconstruction, StreamsOfEachLaterKnownSettingNeedNoTokenCorrections) {
    // zlib-ng's level 9 (76), its levels 7 and 8 (77, 78), Go's levels 2-9
    // (79-86); zlib-ng's levels 6, 1, 2, 3, 4, 5 (92-97) and Go's level 1
    // (98), record version 5; Node's level 9 with word-wise match lengths
    // (99), zlib-ng's level 6 with long matches inserted at their ends and
    // taken-back insertions (100), its levels 6 and 5 taking them back
    // (101, 102), record version 6. The data repeats a stretch, then part of
    // it, for matches of 258 whose inner positions are looked for later;
    // Node's levels 9 and 6 with its own hash (103, 104) also version 6. The
    // data ends in binary records that only Node's hash finds length-3
    // matches in.
    std::string data = sample().substr(0, 20000) + sample().substr(95000, 10000);
    data += data.substr(3000, 5000) + data.substr(3100, 3000) + nearCollisions(40);
    const std::vector<recon::ModelParams>& known = recon::knownSettings();
    ASSERT_EQ(known.size(), 105u);
    for (size_t i = 76; i < known.size(); ++i) {
        if (known[i].parse) continue;
        std::string gz = modelStream(known[i], data), check;
        SCOPED_TRACE(std::to_string(i) + ": " + recon::describe(known[i]));
        ASSERT_TRUE(zlibInflate(gz, 31, check));
        ASSERT_EQ(check, data);
        RoundTrip t = roundTrip(gz, data, true);
        ASSERT_EQ(t.make, Result::Ok);
        EXPECT_TRUE(t.exact);
        EXPECT_EQ(t.stats.tokenMisses, 0u) << t.stats.model;
        EXPECT_LE(t.record.size(), 40u) << t.stats.model;
        // 101 and 102 write the streams of 92 and 97 when nothing departs.
        size_t named = i == 101 ? 92 : i == 102 ? 97 : i;
        EXPECT_EQ(t.record[4], named >= 99 ? 6 : named >= 92 ? 5 : 3);
        if (i >= 92) {
            EXPECT_EQ(uint8_t(t.record[6]), named);
        }
    }
}

TEST(Reconstruction, ALaterSettingIsTriedWhenTheStreamDepartsAfterTheTrials) {
    // Node's level 9 and 6 with its own hash (103, 104) and zlib-ng's level 6
    // taking back insertions (101) predict text as their older forms (37,
    // 36, 92) do; the stream departs from those only past the data the
    // settings are tried on.
    std::string text = testsupport::sourceLikeText(300000, 11);
    const std::vector<recon::ModelParams>& known = recon::knownSettings();
    for (size_t i : {103, 104, 101}) {
        size_t departed = 0;
        std::string data = text + (i == 101 ? testsupport::sourceLikeText(50000, 12) : nearCollisions(60));
        std::string gz = modelStream(known[i], data, i == 101 ? 60 : 0, &departed, 300000);
        SCOPED_TRACE(std::to_string(i) + ": " + recon::describe(known[i]));
        RoundTrip t = roundTrip(gz, data, true);
        ASSERT_EQ(t.make, Result::Ok);
        EXPECT_TRUE(t.exact);
        EXPECT_EQ(t.stats.tokenMisses, departed);
        ASSERT_GE(t.record.size(), 7u);
        EXPECT_EQ(uint8_t(t.record[6]), i);
    }
    // A stream of zlib's level 6 with the plain hash whose later tokens
    // depart: the later setting is tried, does worse and gives up well
    // before the data's end, and the record keeps the setting chosen on the
    // trials.
    size_t departed = 0;
    std::string data = text + nearCollisions(60) + testsupport::sourceLikeText(300000, 13);
    std::string gz = modelStream(known[36], data, 20, &departed, 270000, 300000);
    RoundTrip t = roundTrip(gz, data, true);
    ASSERT_EQ(t.make, Result::Ok);
    EXPECT_TRUE(t.exact);
    EXPECT_EQ(t.stats.tokenMisses, departed);
    ASSERT_GE(t.record.size(), 7u);
    EXPECT_LT(uint8_t(t.record[6]), 99);
}

TEST(Reconstruction, TakenBackInsertionsLeaveOnlyTheDepartingTokensMissed) {
    // Streams of zlib-ng's levels 6 and 5 (and the variant of level 6) where
    // some matches went out as a literal: the settings that take back what
    // the prediction inserted (100-102) miss only those tokens; zlib-ng's
    // plain level 6 and 5 (92, 97) also miss the match after each.
    std::string data = sample().substr(0, 20000) + sample().substr(95000, 10000);
    data += data.substr(3000, 5000) + data.substr(3100, 3000);
    const std::vector<recon::ModelParams>& known = recon::knownSettings();
    for (size_t i : {100, 101, 102}) {
        size_t departed = 0;
        std::string gz = modelStream(known[i], data, 40, &departed);
        SCOPED_TRACE(std::to_string(i) + ": " + recon::describe(known[i]));
        ASSERT_GT(departed, 20u);
        RoundTrip t = roundTrip(gz, data, true);
        ASSERT_EQ(t.make, Result::Ok);
        EXPECT_TRUE(t.exact);
        EXPECT_EQ(t.stats.tokenMisses, departed);
        ASSERT_GE(t.record.size(), 7u);
        EXPECT_EQ(t.record[4], 6);
        EXPECT_EQ(uint8_t(t.record[6]), i);
    }
}

TEST(Reconstruction, Version5RecordsRebuildExactly) {
    // Made by the release that introduced version 5, over the data of the
    // version-2 records, from streams of the model with other limits than
    // the setting the maker chose: zlib-ng's level 6 (index 92, the next
    // match moved over the one before), level 1 (93, one candidate, only
    // token starts inserted) and level 2 (94, the last position of a long
    // match inserted); and the stream of Go's level 1 as the model makes it (98).
    const StoredRecord records[] = {
        {"504b444605015c17069b1d8a40006ef6903802015a4390a9b4227082", 2498, 0xeda2b8f3u},
        {
        "504b444605015d169bda1250cbcf77ae5bc98ca4c9aad0e33639d47ba5de9fd8"
        "a49a1dbc86ef67ceeb281b034af591dbd1a9a7c5099a16780ed770c71d2e7386"
        "4a816adb78904d5dc3317ae7f96b5e92f474079081530fc7b5f4286af292daa2"
        "e7eb353d82394c431a95d0bb27f2b2a48c294266c9e03d48121645f91e5638d34c",
         2925, 0xc067f0feu},
        {
        "504b444605015e170193c1f5774bbcf6db6b8f8535aa3900f8c69b99a513e7ea"
        "8e912df09fb42ccbdd58956814a3c4113355755cb98865c6f869d631bba0e31a"
        "b32950abe7f5c724243edfe0",
         2816, 0x12766b7eu},
        {"504b4446050162170e", 2894, 0xe7b78a23u},
    };
    expectStoredRecordsRebuild(records, 5, true);
}


TEST(Reconstruction, Version6RecordsRebuildExactly) {
    // Made by the release that introduced version 6, over the data of the
    // version-2 records: the stream of Node's level 9 with word-wise match
    // lengths as the model makes it (99), and streams of zlib-ng's level 6
    // with long matches inserted at their ends (100) and of its level 5
    // (102) where every 30th match went out as a literal.
    const StoredRecord records[] = {
        {"504b4446060163170c", 2546, 0xa16ddd91u},
        {"504b444606016416eea28358202dcb83a78714a30c709a154f236c4adbf1369ea62d502b9fc1ad92ffe33e", 2523, 0x7e080bc9u},
        {
        "504b444606016616eea28358202dcb83a78714a30c7f92cfdc17631b62604eef"
        "3ac796a45e29e6fac73e68f0a0",
         2546, 0x7a547cb3u},
    };
    expectStoredRecordsRebuild(records, 6, true);
    // The stream of Node's level 9 with its own hash (103), over that data
    // and binary records where that hash finds length-3 matches.
    const StoredRecord nodeHash[] = {{"504b4446060167170f", 5781, 0xacaef392u}};
    expectStoredRecordsRebuild(nodeHash, 6, true, version2Data() + nearCollisions(8));
}
