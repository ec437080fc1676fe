// xz and zstd packages made here with the xz and zstd programs: the maker
// finds the settings, the patch is small, the rebuild is byte-identical; a
// package no setting covers travels as its compressed bytes.
#include <gtest/gtest.h>

#include "private_path.h"
#include "scenario.h"

using namespace testsupport;
using namespace scenario;

namespace {

struct Case {
    const char* command;  // compresses standard input to standard output
    const char* ending;
    bool reproducible;
};

const Case CASES[] = {
    {"xz -0", ".tar.xz", true},          {"xz -1", ".tar.xz", true},
    {"xz -2", ".txz", true},             {"xz -3", ".tar.xz", true},
    {"xz -4", ".tar.xz", true},          {"xz -5", ".tar.xz", true},
    {"xz -6", ".tar.xz", true},          {"xz -7", ".tar.xz", true},
    {"xz -8", ".tar.xz", true},          {"xz -9", ".tar.xz", true},
    {"xz -6e", ".tar.xz", true},         {"xz --check=crc32", ".tar.xz", true},
    {"xz --check=sha256", ".tar.xz", true}, {"xz --check=none", ".tar.xz", true},
    {"xz -T2 --block-size=60000", ".tar.xz", true},
    {"xz -T1 --block-size=60000", ".tar.xz", true},
    {"xz -6 --memlimit-compress=30MiB", ".tar.xz", true},
    {"xz --x86 --lzma2", ".tar.xz", false},
    {"zstd -q -1", ".tar.zst", true},    {"zstd -q -3", ".tzst", true},
    {"zstd -q -19", ".tar.zst", true},   {"zstd -q --ultra -22", ".tar.zst", true},
    {"zstd -q --long", ".tar.zst", true}, {"zstd -q --no-check", ".tar.zst", true},
    {"zstd -q -T2", ".tar.zst", true},
};

// The case's command as a test name: letters and digits, one underscore
// for every run of anything else.
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.command; *p; ++p) {
        bool word = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9');
        if (word)
            name += *p;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    return name;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.command; }

class XzZstdSettings : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(XzZstdSettings, MakeFindsTheSettingsAndApplyRebuildsByteForByte) {
    const Case& c = GetParam();
    ScratchDir dir, tmp;
    // Both tars are built in `dir` with the same size argument of 200000; only the second argument
    // differs between the old release and the new one.
    std::string oldTar = scenario::makeReleaseTar(dir.path(), "pkg-1.1", 1, 200000);
    std::string newTar = scenario::makeReleaseTar(dir.path(), "pkg-1.2", 2, 200000);
    std::string oldName = std::string("pkg-1.1") + c.ending;
    std::string newName = std::string("pkg-1.2") + c.ending;
    // Each case's command is fed the tar on standard input and its output is redirected to the
    // package file, so an ending such as .txz or .tzst only changes the package's name.
    runShell(std::string(c.command) + " < " + shellQuote(oldTar) + " > " + shellQuote(dir / oldName));
    runShell(std::string(c.command) + " < " + shellQuote(newTar) + " > " + shellQuote(dir / newName));
    // The new package's bytes are kept before the patch is made, so the rebuilt file can be
    // compared with them byte for byte at the end.
    std::string published = readFile(dir / newName);
    // Passing `tmp` as TMPDIR keeps pakrev's temporary files out of `dir`.
    std::string env = "TMPDIR=" + tmp.path();
    RunResult made = runPakrev("-m " + oldName + " " + newName + " p.prv", dir.path(), env);
    ASSERT_EQ(0, made.status) << c.command << made.err;
    // The settings message names its kind: an ending containing "zst" (.tar.zst, .tzst) gives
    // "zstd", and .tar.xz and .txz give "xz".
    std::string kind = std::string(c.ending).find("zst") == std::string::npos ? "xz" : "zstd";
    bool fellBack = made.err.find(kind + " settings not found: the patch holds a delta of the "
                                  "compressed files") != std::string::npos;
    // Only a case marked not reproducible may print the fall-back message, and each such case must
    // print it.
    EXPECT_EQ(!c.reproducible, fellBack) << c.command << made.err;
    if (c.reproducible) {
        // When the settings are found, the patch must be smaller than a quarter of the package.
        // For example, a 40000-byte .tar.xz allows a patch of at most 9999 bytes.
        EXPECT_LT(readFile(dir / "p.prv").size() * 4, published.size()) << c.command;
        // The delta travels packed as xz.
        ParsedPatch patch = parsePatch(readFile(dir / "p.prv"));
        ASSERT_TRUE(patch.ok && patch.entries.size() == 1) << c.command;
        // The single entry's delta must begin with the six-byte xz stream header.
        EXPECT_EQ(0u, patch.entries[0].delta.compare(0, 6, "\xFD" "7zXZ\0", 6)) << c.command;
    }

    // Removing the new package forces the apply step to create it, instead of finding it already
    // in place.
    runShell("rm " + shellQuote(dir / newName));
    RunResult applied = runPakrev("-p -D . p.prv", dir.path(), env);
    EXPECT_EQ(0, applied.status) << c.command << applied.err;
    // The whole file must be identical to the published package, and not merely decompress to the
    // same tar.
    EXPECT_TRUE(readFile(dir / newName) == published) << c.command;
}

// Test names come from `caseName`, so a failing case is named after its command.
INSTANTIATE_TEST_SUITE_P(Commands, XzZstdSettings, ::testing::ValuesIn(CASES), caseName);

// Each ending gets its own scratch directories, so the two passes share no files.
TEST(XzZstdPackages, DamagedPackagesCannotBeUnpacked) {
    for (const char* ending : {".tar.xz", ".tar.zst"}) {
        ScratchDir dir, tmp;
        std::string tar = scenario::makeReleaseTar(dir.path(), "pkg-1.1", 1);
        std::string command = std::string(ending) == ".tar.xz" ? "xz -c " : "zstd -q -c ";
        runShell(command + shellQuote(tar) + " > " + shellQuote(dir / (std::string("a") + ending)));
        std::string bytes = readFile(dir / (std::string("a") + ending));
        // The second file keeps only the first half of the first file's bytes, so its compressed
        // stream stops partway through.
        writeFile(dir / (std::string("b") + ending), bytes.substr(0, bytes.size() / 2));
        RunResult r = runPakrev(std::string("-m a") + ending + " b" + ending + " p.prv", dir.path(),
                                "TMPDIR=" + tmp.path());
        EXPECT_EQ(1, r.status) << ending;
        EXPECT_NE(std::string::npos, r.err.find("Cannot read second input file")) << ending << r.err;
        // A failed make must leave no patch file behind.
        EXPECT_FALSE(exists(dir / "p.prv")) << ending;
    }
}

// Each case writes a valid single stream and then changes the published file: "twice" repeats the
// stream, "padding" appends eight zero bytes, and "garbage" appends a line of text.
TEST(XzZstdPackages, SeveralStreamsPaddingAndTrailingBytesTravelAsCompressedBytes) {
    struct Case {
        const char* command;
        const char* ending;
        const char* what;
    } cases[] = {
        {"xz -c", ".tar.xz", "twice"},    {"xz -c", ".tar.xz", "padding"},
        {"xz -c", ".tar.xz", "garbage"},  {"zstd -q -c", ".tar.zst", "twice"},
        {"zstd -q -c", ".tar.zst", "garbage"},
    };
    for (const Case& c : cases) {
        ScratchDir dir, tmp;
        std::string oldTar = scenario::makeReleaseTar(dir.path(), "pkg-1.1", 1, 100000);
        std::string newTar = scenario::makeReleaseTar(dir.path(), "pkg-1.2", 2, 100000);
        std::string oldName = std::string("pkg-1.1") + c.ending;
        std::string newName = std::string("pkg-1.2") + c.ending;
        runShell(std::string(c.command) + " " + shellQuote(oldTar) + " > " + shellQuote(dir / oldName));
        runShell(std::string(c.command) + " " + shellQuote(newTar) + " > " + shellQuote(dir / newName));
        std::string one = readFile(dir / newName);
        std::string what = c.what;
        // For example, a 30000-byte stream becomes 60000 bytes for "twice", 30008 for "padding"
        // and 30015 for "garbage".
        std::string published = what == "twice"     ? one + one
                                : what == "padding" ? one + std::string(8, '\0')
                                                    : one + "trailing bytes\n";
        writeFile(dir / newName, published);
        std::string env = "TMPDIR=" + tmp.path();
        RunResult made = runPakrev("-m " + oldName + " " + newName + " p.prv", dir.path(), env);
        ASSERT_EQ(0, made.status) << c.ending << " " << what << made.err;
        // The message is matched without its "xz"/"zstd" prefix, so the same check serves both
        // kinds.
        EXPECT_NE(std::string::npos, made.err.find("settings not found: the patch holds a delta of "
                                                   "the compressed files"))
            << c.ending << " " << what << made.err;
        runShell("rm " + shellQuote(dir / newName));
        RunResult applied = runPakrev("-p -D . p.prv", dir.path(), env);
        EXPECT_EQ(0, applied.status) << c.ending << " " << what << applied.err;
        // Even when the patch holds a delta of the compressed files, the rebuild must reproduce
        // the altered bytes exactly.
        EXPECT_TRUE(readFile(dir / newName) == published) << c.ending << " " << what;
    }
}

// The packed delta of an xz entry: the same patch with -T 1 and the default,
// and a packed delta that is damaged, has bytes after its stream or holds
// no delta fails the entry cleanly: nothing placed, status 1.
TEST(XzZstdPackages, PackedDeltasApplyOnlyWhenWhole) {
    ScratchDir dir, tmp;
    std::string oldTar = scenario::makeReleaseTar(dir.path(), "pkg-1.1", 1, 200000);
    std::string newTar = scenario::makeReleaseTar(dir.path(), "pkg-1.2", 2, 200000);
    runShell("xz -c " + shellQuote(oldTar) + " > " + shellQuote(dir / "pkg-1.1.tar.xz"));
    runShell("xz -c " + shellQuote(newTar) + " > " + shellQuote(dir / "pkg-1.2.tar.xz"));
    std::string env = "TMPDIR=" + tmp.path();
    ASSERT_EQ(0, runPakrev("-m pkg-1.1.tar.xz pkg-1.2.tar.xz p.prv", dir.path(), env).status);
    // A patch made with `-T 1` must equal the one made with the default setting, byte for byte.
    ASSERT_EQ(0, runPakrev("-T 1 -m pkg-1.1.tar.xz pkg-1.2.tar.xz p1.prv", dir.path(), env).status);
    std::string made = readFile(dir / "p.prv");
    EXPECT_TRUE(made == readFile(dir / "p1.prv"));
    ParsedPatch patch = parsePatch(made);
    ASSERT_TRUE(patch.ok && patch.entries.size() == 1);
    const std::string delta = patch.entries[0].delta;
    // Requiring more than 64 bytes ensures that the flipped middle byte and the 8-byte cut both
    // fall inside the delta.
    ASSERT_GT(delta.size(), 64u);

    std::string damaged = delta;
    // XOR with 0x55 flips four bits of the middle byte.
    damaged[delta.size() / 2] = static_cast<char>(damaged[delta.size() / 2] ^ 0x55);
    // `hello.xz` is a valid xz stream, but what it unpacks to is no delta, so that case fails with
    // the entry's "FAILED" line instead of "Error applying patch".
    runShell("printf hello | xz > " + shellQuote(dir / "hello.xz"));
    struct Bad {
        const char* what;
        std::string delta;
        const char* message;
    } cases[] = {
        {"damaged", damaged, "Error applying patch"},
        {"cut short", delta.substr(0, delta.size() - 8), "Error applying patch"},
        {"bytes after the stream", delta + std::string(4, '\0'), "Error applying patch"},
        {"no delta inside", readFile(dir / "hello.xz"), "FAILED"},
    };
    // The published package is moved aside to serve as the reference and to keep the target name
    // free.
    runShell("mv pkg-1.2.tar.xz published", dir.path());
    for (const Bad& bad : cases) {
        SCOPED_TRACE(bad.what);
        // Each bad patch copies the good entries and replaces only the delta, so any failure comes
        // from the delta alone.
        std::vector<ParsedEntry> entries = patch.entries;
        entries[0].delta = bad.delta;
        writeFile(dir / "bad.prv", buildPatch(4, entries));
        RunResult r = runPakrev("-p -D . bad.prv", dir.path(), env);
        EXPECT_EQ(1, r.status) << r.err;
        // Standard output must be exactly one line for the entry, naming both packages.
        EXPECT_EQ("pkg-1.1.tar.xz -> pkg-1.2.tar.xz: " + std::string(bad.message) + "\n", r.out);
        EXPECT_FALSE(exists(dir / "pkg-1.2.tar.xz"));
        // A failed entry may not leave temporaries in TMPDIR.
        EXPECT_TRUE(listDir(tmp.path()).empty());
    }
    // After all the refusals, the untouched patch still rebuilds the published package.
    RunResult r = runPakrev("-p -D . p.prv", dir.path(), env);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(readFile(dir / "pkg-1.2.tar.xz") == readFile(dir / "published"));
}

// The main delta of an xz package is made by segdiff: from $PATH, else the
// one beside pakrev; with neither, by xdelta. Each patch rebuilds.
TEST(XzZstdPackages, MainDeltaBySegdiffFromPathOrBesidePakrevElseXdelta) {
    // `alone` receives only a copy of pakrev, so no segdiff sits beside that copy; `wrapper` holds
    // the recording segdiff script.
    ScratchDir dir, tmp, alone, wrapper;
    std::string oldTar = scenario::makeReleaseTar(dir.path(), "pkg-1.1", 1, 100000);
    std::string newTar = scenario::makeReleaseTar(dir.path(), "pkg-1.2", 2, 100000);
    runShell("xz -c " + shellQuote(oldTar) + " > " + shellQuote(dir / "pkg-1.1.tar.xz"));
    runShell("xz -c " + shellQuote(newTar) + " > " + shellQuote(dir / "pkg-1.2.tar.xz"));
    runShell("cp " + shellQuote(binDir() + "/pakrev") + " " + shellQuote(alone.path()));
    // A segdiff on PATH that notes its arguments, then runs the real one.
    writeScript(wrapper / "segdiff", "echo \"$@\" >> " + shellQuote(wrapper / "args") + "\nexec " +
                                         shellQuote(binDir() + "/segdiff") + " \"$@\"\n");
    PrivateSearchPath noSegdiff({}), withWrapper({wrapper.path()});
    // This environment is used by the "beside pakrev" and "nowhere" cases, so only the copy's
    // location decides whether segdiff is found.
    const std::string env = "TMPDIR=" + tmp.path() + " PATH=" + shellQuote(noSegdiff.value());
    struct Case {
        const char* what;
        std::string pakrev;
        std::string env;
        // `inner` gives the leading bytes that the unpacked delta must start with for each way the
        // delta is made.
        const char* inner;
    } cases[] = {
        {"on PATH", binDir() + "/pakrev",
         "TMPDIR=" + tmp.path() + " PATH=" + shellQuote(withWrapper.value()), "SGD"},
        {"beside pakrev", binDir() + "/pakrev", env, "SGD"},
        {"nowhere", alone / "pakrev", env, "%XDZ"},
    };
    runShell("mv pkg-1.2.tar.xz published", dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh copy of the published package and no leftover patch.
        runShell("cp published pkg-1.2.tar.xz && rm -f p.prv", dir.path());
        // The chosen pakrev is run through `env`, so that case's PATH and TMPDIR apply to it.
        RunResult made = runShell("env " + c.env + " " + shellQuote(c.pakrev) +
                                      " -m pkg-1.1.tar.xz pkg-1.2.tar.xz p.prv",
                                  dir.path());
        ASSERT_EQ(0, made.status) << made.err;
        ParsedPatch patch = parsePatch(readFile(dir / "p.prv"));
        ASSERT_TRUE(patch.ok && patch.entries.size() == 1);
        writeFile(dir / "delta.xz", patch.entries[0].delta);
        // The delta is unpacked with xz, and only as many leading bytes as `inner` holds are
        // compared.
        EXPECT_EQ(c.inner, runShell("xz -dc delta.xz | head -c " +
                                        std::to_string(std::string(c.inner).size()),
                                    dir.path())
                               .out);
        runShell("rm pkg-1.2.tar.xz", dir.path());
        // Applying uses the normal pakrev without a PATH override, so each patch is checked
        // independently of how it was made.
        RunResult applied = runPakrev("-p -D . p.prv", dir.path(), "TMPDIR=" + tmp.path());
        EXPECT_EQ(0, applied.status) << applied.err;
        EXPECT_TRUE(readFile(dir / "pkg-1.2.tar.xz") == readFile(dir / "published"));
    }
    // The one on PATH ran, walking NEW once: the delta is packed with xz.
    EXPECT_EQ(0u, readFile(wrapper / "args").find("-f ")) << readFile(wrapper / "args");
}
