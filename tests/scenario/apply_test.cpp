// pakrev -p: round trips through the whole tool, chains, options, and what
// hostile or damaged patches may and may not do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scenario.h"

using namespace testsupport;
using namespace scenario;

namespace {

// Fixture for the apply scenarios. Packages and patches are made in pub, and the old releases a
// user would hold are copied into mirror, which each run names with -D. Every apply run has work
// as its current directory, so anything that shows up in work was written by the tool.
class ApplyTest : public ScenarioTest {
protected:
    ScratchDir pub;     // the published packages
    ScratchDir mirror;  // old packages, as a user has them
    ScratchDir work;    // the clean directory patches are applied in

    // Makes a patch in pub from release a to release b of the given kind.
    std::string makePatch(int a, int b, const std::string& kind, const std::string& flags,
                          const std::string& patchName) {
        // Both packages are created in pub on first use. Because the run's current directory is
        // pub, the relative names resolve there. A failed make is recorded, but the path is still
        // returned, so the later steps go on and fail on their own.
        std::string oldPkg = packageName(a, kind), newPkg = packageName(b, kind);
        RunResult r = pakrev("-m " + flags + " " + oldPkg + " " + newPkg + " " + patchName, pub.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return pub / patchName;
    }
    // Gives "pkg-1.<release>.tar", adding ".gz" when kind starts with "gz" and ".bz2" when it
    // starts with "bz2". For example, (2, "gz9") gives "pkg-1.2.tar.gz". The level digit is not
    // part of the name, so gz1 and gz9 of one release share a file name, and the package is only
    // made when missing.
    std::string packageName(int release, const std::string& kind) {
        std::string name = "pkg-1." + std::to_string(release) + ".tar";
        // rfind(prefix, 0) == 0 is a starts-with test, so "gz1", "gz6" and "gz9" all take ".gz".
        if (kind.rfind("gz", 0) == 0) name += ".gz";
        if (kind.rfind("bz2", 0) == 0) name += ".bz2";
        if (!exists(pub / name)) makePackage(pub.path(), release, kind);
        return name;
    }
    // Copies the published old release into mirror. packageName first makes sure the file exists
    // in pub.
    void toMirror(int release, const std::string& kind) {
        runShell("cp " + shellQuote(pub / packageName(release, kind)) + " " + shellQuote(mirror.path()));
    }
    // cmp exits 0 only when the two files are byte-identical. The reference is the published
    // package in pub, and the candidate is the one rebuilt in work.
    void expectRebuilt(int release, const std::string& kind) {
        std::string name = packageName(release, kind);
        EXPECT_EQ(runShell("cmp " + shellQuote(pub / name) + " " + shellQuote(work / name)).status, 0)
            << name << " is not byte-identical";
    }
};

// One round trip: kind is the package format and level given to makePackage, and makeFlags are
// extra -m options.
struct RoundTrip {
    const char* kind;
    const char* makeFlags;
};

TEST_F(ApplyTest, RoundTripsAreByteIdentical) {
    const RoundTrip cases[] = {
        {"tar", ""},    {"tar", "-j"},      {"gz1", "-g 9"},  {"gz6", "-j"}, {"gz9", "-b 9"},
        {"gz9", ""},    {"bz21", "-j -b 1"}, {"bz29", ""},     {"bz29", "-e"},
    };
    // Each patch gets a fresh name (p0, p1, ...) because -m refuses an output file that already
    // exists.
    int n = 0;
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.makeFlags);
        std::string patch = makePatch(1, 2, c.kind, c.makeFlags, "p" + std::to_string(n++));
        toMirror(1, c.kind);
        // The old package is looked up in mirror. The current directory is work, so the rebuilt
        // release lands there.
        RunResult r = pakrev("-p -D " + shellQuote(mirror.path()) + " " + shellQuote(patch), work.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // A successful apply prints exactly one line per entry: old name, arrow, new name, then
        // "OK".
        EXPECT_EQ(r.out, packageName(1, c.kind) + " -> " + packageName(2, c.kind) + ": OK\n");
        expectRebuilt(2, c.kind);
        expectNoPartialFiles(work.path());
        // Both published releases are deleted along with the rebuild. The next case may use the
        // same names at another level (gz6 after gz1), and packageName only makes a package when
        // it is missing.
        runShell("rm -f " + shellQuote(work / packageName(2, c.kind)));
        runShell("rm -f " + shellQuote(pub / packageName(1, c.kind)) + " " + shellQuote(pub / packageName(2, c.kind)));
    }
}

// A patch made with -T 1 must match, byte for byte and line for line, one made with the default
// thread count. That patch must then rebuild the same package with -T 1 and with -T 2.
TEST_F(ApplyTest, ThreadCountChangesNoByte) {
    // bz21 packages of several blocks, so that blocks are compressed at once.
    makePackage(pub.path(), 1, "bz21", 250000);
    // Both bz21 packages are made here, with the larger size, before the loop. When the loop
    // reaches bz21, packageName finds them already present and does not remake them at the default
    // size.
    makePackage(pub.path(), 2, "bz21", 250000);
    for (const char* kind : {"tar", "gz1", "gz9", "bz21"}) {
        SCOPED_TRACE(kind);
        // Made with -v: every line and its order stay as they are.
        std::string oldPkg = packageName(1, kind), newPkg = packageName(2, kind);
        // -v output names the output file ("Output package to: ..." in the make tests). Both runs
        // therefore write to "seq", so that their stdout can be compared with EXPECT_EQ.
        RunResult one = pakrev("-m -v -e -T 1 " + oldPkg + " " + newPkg + " seq", pub.path());
        std::string sequential = readFile(pub / "seq");
        // The first patch moves aside to seq.made so that the second run may write "seq" again,
        // since -m will not overwrite.
        runShell("mv seq seq.made", pub.path());
        RunResult two = pakrev("-m -v -e " + oldPkg + " " + newPkg + " seq", pub.path());
        // The second run's patch becomes "par", and the first one goes back to "seq". From here
        // on, sequential and parallel name the two patches.
        runShell("mv seq par && mv seq.made seq", pub.path());
        std::string parallel = readFile(pub / "par");
        EXPECT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(two.status, 0) << two.err;
        EXPECT_EQ(one.out, two.out);
        EXPECT_EQ(one.err, two.err);
        EXPECT_TRUE(sequential == parallel) << "patch bytes differ";
        toMirror(1, kind);
        // The parallel-made patch is applied one step at a time and on two threads. Each run must
        // print the same line and give the published bytes.
        for (const char* threads : {"-T 1", "-T 2"}) {
            RunResult r = pakrev(std::string("-p ") + threads + " -D " + shellQuote(mirror.path()) +
                                     " " + shellQuote(pub / "par"),
                                 work.path());
            EXPECT_EQ(r.out, packageName(1, kind) + " -> " + packageName(2, kind) + ": OK\n")
                << threads << r.err;
            expectRebuilt(2, kind);
            // The rebuild is removed so that the next thread setting does not find the package
            // already present and stop with "patch already applied."
            runShell("rm -f " + shellQuote(work / packageName(2, kind)));
        }
        // Both patches are removed so that the next kind can write "seq" again.
        runShell("rm -f " + shellQuote(pub / "seq") + " " + shellQuote(pub / "par"));
    }
}

// Every kind of package, rebuilt with the delta beside the unpacking of the
// old package and the recompression beside the delta (the default -T), and
// one step at a time: the same lines and the same package.
TEST_F(ApplyTest, EveryKindRebuildsTheSameBesideAndOneStepAtATime) {
    // compress is a shell command or pipeline that reads a tar on stdin and writes the package.
    // ending is the file suffix, and makeFlags are passed to -m.
    struct KindCase {
        const char* name;
        const char* compress;  // makes PACKAGE from the tar on standard input
        const char* ending;
        const char* makeFlags;
    } cases[] = {
        {"gzip", "gzip -n -9", ".tar.gz", ""},
        {"gzip, segdiff", "gzip -n -6", ".tar.gz", "-j"},
        {"gzip --rsyncable", "gzip -n --rsyncable -6", ".tar.gz", ""},
        {"pigz", "pigz -n -6 -b 64", ".tar.gz", ""},
        {"two members", "(head -c 70000 | gzip -n -9; gzip -n -1)", ".tar.gz", "-j"},
        {"bzip2", "bzip2 -1", ".tar.bz2", ""},
        {"bzip2, segdiff", "bzip2 -1", ".tar.bz2", "-j"},
        {"xz", "xz -6", ".tar.xz", ""},
        {"xz, blocks on two threads", "xz -6 -T2 --block-size=65536", ".tar.xz", ""},
        {"zstd, segdiff", "zstd -q -19", ".tar.zst", "-j"},
        {"zstd, multi-threaded", "zstd -q -T2 -3", ".tar.zst", ""},
        {"tar", "cat", ".tar", "-j"},
    };
    // old.tar and new.tar are made once in pub. Every case compresses these same two tars, so only
    // the compressor differs from case to case.
    makeReleaseTar(pub.path(), "old", 1, 200000);
    makeReleaseTar(pub.path(), "new", 2, 200000);
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string oldPkg = std::string("old") + c.ending, newPkg = std::string("new") + c.ending;
        std::string pack = std::string(c.compress) + " < old.tar > " + oldPkg + " && " + c.compress +
                           " < new.tar > " + newPkg;
        // The pigz case is skipped when no pigz is on the search path. It is the only case whose
        // command starts with "pigz".
        if (runShell("command -v pigz").status != 0 && std::string(c.compress).find("pigz") == 0)
            continue;
        ASSERT_EQ(runShell(pack, pub.path()).status, 0) << pack;
        // The patch is always made with -T 1. Only the apply side varies its thread count, which
        // keeps the comparison about applying.
        RunResult made = pakrev(std::string("-m -T 1 ") + c.makeFlags + " " + oldPkg + " " + newPkg +
                                    " p.prv",
                                pub.path());
        ASSERT_EQ(made.status, 0) << made.err;
        runShell("cp " + oldPkg + " " + shellQuote(mirror.path()), pub.path());
        std::string lines;
        // lines keeps the -pv stdout of the first run. The -T 2 run must print exactly the same,
        // and nothing on stderr.
        for (const char* threads : {"-T 1", "-T 2"}) {
            RunResult r = pakrev(std::string("-pv ") + threads + " -D " + shellQuote(mirror.path()) +
                                     " " + shellQuote(pub / "p.prv"),
                                 work.path());
            EXPECT_EQ(r.status, 0) << threads << r.err;
            EXPECT_EQ(r.err, "") << threads;
            // On the first pass this captures the output, so the comparison after it only has
            // force for -T 2.
            if (lines.empty()) lines = r.out;
            EXPECT_EQ(r.out, lines) << threads;
            EXPECT_TRUE(readFile(work / newPkg) == readFile(pub / newPkg)) << threads;
            runShell("rm -f " + shellQuote(work / newPkg));
        }
        // Packages of the same ending (old.tar.gz serves four gzip cases) are removed together
        // with the patch and the mirror copy, so the next case starts from its own compressor's
        // output.
        runShell("rm -f p.prv " + oldPkg + " " + newPkg + " " + shellQuote(mirror / oldPkg), pub.path());
    }
}

// Two bzip2-compressed patches are bundled in a gzip'ed tar. The tool opens each container layer
// and applies the members in archive order, printing one line per entry in that order.
TEST_F(ApplyTest, GzipTarOfBzip2PatchesAppliesEveryMember) {
    std::string p1 = makePatch(1, 2, "gz9", "-b 9", "a.prv.bz2");
    std::string p2 = makePatch(1, 2, "bz29", "-b 9", "b.prv.bz2");
    ASSERT_EQ(runShell("tar -cf - a.prv.bz2 b.prv.bz2 | gzip -c > bundle.tgz", pub.path()).status, 0);
    toMirror(1, "gz9");
    toMirror(1, "bz29");
    RunResult r = pakrev("-p -D " + shellQuote(mirror.path()) + " " + shellQuote(pub / "bundle.tgz"), work.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pkg-1.1.tar.gz -> pkg-1.2.tar.gz: OK\npkg-1.1.tar.bz2 -> pkg-1.2.tar.bz2: OK\n");
    expectRebuilt(2, "gz9");
    expectRebuilt(2, "bz29");
}

// With -r, the chain 1→2→3→4 of gzip patches, given interleaved with an unrelated bzip2 patch,
// leaves only the last release of each package in work. Intermediate releases 1.2 and 1.3 of the
// gzip package are not left behind.
TEST_F(ApplyTest, MergedChainsBuildOnlyTheLastRelease) {
    std::string p12 = makePatch(1, 2, "gz9", "", "p12");
    std::string p23 = makePatch(2, 3, "gz9", "-j", "p23");
    std::string p34 = makePatch(3, 4, "gz9", "", "p34");
    std::string b12 = makePatch(1, 2, "bz29", "", "b12");
    toMirror(1, "gz9");
    toMirror(1, "bz29");
    RunResult r = pakrev("-pr -D " + shellQuote(mirror.path()) + " " + p12 + " " + b12 + " " + p23 + " " + p34,
                         work.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listDir(work.path()), (std::vector<std::string>{"pkg-1.2.tar.bz2", "pkg-1.4.tar.gz"}));
    expectRebuilt(4, "gz9");
    expectRebuilt(2, "bz29");
}

// This covers the -i listing, the order of several -D directories, -f over an existing package,
// and a source found nowhere, all with one patch.
TEST_F(ApplyTest, InfoForceAndRepositories) {
    std::string patch = makePatch(1, 2, "gz9", "", "p");
    ScratchDir second;
    toMirror(1, "gz9");
    // -i shows the entry and touches nothing.
    RunResult r = pakrev("-pi -D " + shellQuote(mirror.path()) + " " + patch, work.path());
    // With -i the status after the colon is empty, and no file is written.
    EXPECT_EQ(r.out, "pkg-1.1.tar.gz -> pkg-1.2.tar.gz: \n");
    EXPECT_TRUE(listDir(work.path()).empty());
    // Two -D directories: the later one wins, so a damaged copy in the first does not matter...
    writeFile(second / "pkg-1.1.tar.gz", "damaged");
    // mirror is given last, so its intact copy is used and the damaged copy in second is ignored.
    r = pakrev("-p -D " + shellQuote(second.path()) + " -D " + shellQuote(mirror.path()) + " " + patch, work.path());
    EXPECT_EQ(r.out, "pkg-1.1.tar.gz -> pkg-1.2.tar.gz: OK\n");
    expectRebuilt(2, "gz9");
    // ...and is used when given last.
    r = pakrev("-pf -D " + shellQuote(mirror.path()) + " -D " + shellQuote(second.path()) + " " + patch, work.path());
    EXPECT_EQ(r.out, "pkg-1.1.tar.gz -> pkg-1.2.tar.gz: previous package is corrupt\n");
    // Without -f an existing package is left alone; with -f it is rebuilt over.
    writeFile(work / "pkg-1.2.tar.gz", "stale");
    r = pakrev("-p -D " + shellQuote(mirror.path()) + " " + patch, work.path());
    EXPECT_EQ(r.out, "pkg-1.1.tar.gz -> pkg-1.2.tar.gz: patch already applied.\n");
    EXPECT_EQ(readFile(work / "pkg-1.2.tar.gz"), "stale");
    r = pakrev("-pf -D " + shellQuote(mirror.path()) + " " + patch, work.path());
    EXPECT_EQ(r.out, "pkg-1.1.tar.gz -> pkg-1.2.tar.gz: OK\n");
    expectRebuilt(2, "gz9");
    // Not found anywhere.
    r = pakrev("-p " + patch, work.path());
    EXPECT_EQ(r.out, "pkg-1.1.tar.gz -> pkg-1.2.tar.gz: couldn't find source to patch.\n");
}

// Hand-made patches of the versions the maker no longer writes.
TEST_F(ApplyTest, OlderPatchVersions) {
    std::string oldTar = packageName(1, "tar"), newTar = packageName(2, "tar");
    ASSERT_EQ(runShell("xdelta delta -0 --pristine " + oldTar + " " + newTar + " d.xd", pub.path()).status, 1);
    // A hand-built entry for tar to tar, carrying the raw xdelta output as its delta and no fixup.
    ParsedEntry e;
    e.oldName = oldTar;
    e.newName = newTar;
    e.flags = 0;  // digest (none here) of the package file
    e.delta = readFile(pub / "d.xd");
    toMirror(1, "tar");
    // Versions 0 and 3 each hold this one entry. -f lets the second iteration overwrite the
    // package rebuilt by the first.
    for (uint16_t version : {0, 3}) {
        SCOPED_TRACE(version);
        writeFile(pub / "old.prv", buildPatch(version, {e}));
        RunResult r = pakrev("-pf -D " + shellQuote(mirror.path()) + " " + shellQuote(pub / "old.prv"), work.path());
        EXPECT_EQ(r.out, oldTar + " -> " + newTar + ": OK\n");
        expectRebuilt(2, "tar");
    }
    // Version 2: several entries, and a count of zero does nothing.
    ParsedEntry missing = e;
    missing.oldName = "elsewhere.tar";
    writeFile(pub / "v2.prv", buildPatch(2, {missing, e}));
    RunResult r = pakrev("-pf -D " + shellQuote(mirror.path()) + " " + shellQuote(pub / "v2.prv"), work.path());
    EXPECT_EQ(r.out, "elsewhere.tar -> " + newTar + ": couldn't find source to patch.\n" + oldTar + " -> " +
                         newTar + ": OK\n");
    // A version 2 patch with no entries succeeds and prints nothing.
    writeFile(pub / "v2empty.prv", buildPatch(2, {}));
    r = pakrev("-p " + shellQuote(pub / "v2empty.prv"), work.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

// A fixup that does not give the published bytes: the digest catches it,
// nothing is placed, and an existing file stays as it was.
TEST_F(ApplyTest, ARebuildThatDoesNotVerifyIsNeverPlaced) {
    std::string patch = makePatch(1, 2, "gz9", "", "p");
    ParsedPatch p = parsePatch(readFile(patch));
    ASSERT_TRUE(p.ok);
    // Flipping one bit of the expected digest means the correct rebuild can never verify.
    p.entries[0].newMd5[0] ^= 1;  // the published package is not what this rebuild gives
    writeFile(pub / "bad.prv", buildPatch(4, p.entries));
    toMirror(1, "gz9");
    // "previous" stands in work, and -f is passed, so the run would overwrite it if placing were
    // allowed. The assertions require it to stay unchanged.
    writeFile(work / "pkg-1.2.tar.gz", "previous");
    RunResult r = pakrev("-pf -D " + shellQuote(mirror.path()) + " " + shellQuote(pub / "bad.prv"), work.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "pkg-1.1.tar.gz -> pkg-1.2.tar.gz: FAILED\n");
    EXPECT_EQ(r.err, "MD5 check failed!!!\n");
    EXPECT_EQ(readFile(work / "pkg-1.2.tar.gz"), "previous");
    expectNoPartialFiles(work.path());
}

// A segdiff fixup is applied beside the recompression, to its output as it
// is written. A damaged fixup, and a gzip that fails part way while the
// fixup waits for its output, end as they do one step at a time: the same
// lines, status 1, nothing placed, no workspace left.
TEST_F(ApplyTest, AFixupBesideTheRecompressionFailsAsOneStepAtATime) {
    std::string patch = makePatch(1, 2, "gz6", "-j", "p");
    ParsedPatch p = parsePatch(readFile(patch));
    ASSERT_TRUE(p.ok);
    // The -j make must have produced a segdiff fixup, tagged "SGD" (as the layout test also
    // expects), or this test would not exercise the segdiff path.
    ASSERT_EQ(p.entries[0].fixup.compare(0, 3, "SGD"), 0) << "the fixup is not a segdiff delta";
    toMirror(1, "gz6");
    ScratchDir fake;  // a gzip that compresses the first kilobyte, then fails
    // Version queries and decompression (-V, -d, -dc, -cd) go to the real /bin/gzip. Any other
    // call is compression: its output is cut to 1000 bytes and the script exits 1.
    writeScript(fake / "gzip",
                "case \"$1\" in -V|-d|-dc|-cd) exec /bin/gzip \"$@\";; esac\n"
                "/bin/gzip \"$@\" | head -c 1000; exit 1\n");
    std::vector<ParsedEntry> damaged = p.entries;
    // Replaces the fixup with a segdiff-tagged body that the tool reports as truncated.
    damaged[0].fixup = "SGD" + u16(1) + "\x04" + u32(0) + u32(100) + u32(0) + "short";
    writeFile(pub / "damaged.prv", buildPatch(4, damaged));
    const std::string line = "pkg-1.1.tar.gz -> pkg-1.2.tar.gz: ";
    struct Case {
        const char* name;
        std::string patch;
        std::string env;
        std::string out;
        std::string err;
    } cases[] = {
        {"damaged fixup", pub / "damaged.prv", "",
         line + "Error.  patchfile is truncated\nFAILED\n",
         "cannot apply the fixup delta of pkg-1.2.tar.gz\n"},
        {"gzip fails part way", patch, "PATH=" + shellQuote(fake.path()) + ":\"$PATH\"", line + "FAILED\n",
         "gzip could not compress pkg-1.2.tar.gz\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each failure must look the same with -T 1 and with -T 2: the same stdout and stderr,
        // status 1, and an empty work directory, so no partial package and no workspace remain.
        for (const char* threads : {"-T 1", "-T 2"}) {
            RunResult r = pakrev(std::string("-p ") + threads + " -D " + shellQuote(mirror.path()) + " " +
                                     shellQuote(c.patch),
                                 work.path(), c.env);
            EXPECT_EQ(r.status, 1) << threads;
            EXPECT_EQ(r.out, c.out) << threads;
            EXPECT_EQ(r.err, c.err) << threads;
            EXPECT_TRUE(listDir(work.path()).empty()) << threads;
        }
    }
}

TEST_F(ApplyTest, Bzip2WithoutAReproducingReleaseIsRefused) {
    std::string patch = makePatch(1, 2, "bz29", "", "p");
    ParsedPatch p = parsePatch(readFile(patch));
    // With this digest byte flipped, no bzip2 found can reproduce the expected package. Under -r
    // the entry is first queued, then reported failed on its own line.
    p.entries[0].newMd5[3] ^= 1;
    writeFile(pub / "bad.prv", buildPatch(4, p.entries));
    toMirror(1, "bz29");
    RunResult r = pakrev("-pr -D " + shellQuote(mirror.path()) + " " + shellQuote(pub / "bad.prv"), work.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "pkg-1.1.tar.bz2 -> pkg-1.2.tar.bz2: queued\npkg-1.2.tar.bz2: FAILED\n");
    EXPECT_EQ(r.err, "Error: Pakrev cannot find the proper bzip2 to rebuild the package\n"
                     "cannot rebuild pkg-1.2.tar.bz2\n");
    EXPECT_TRUE(listDir(work.path()).empty());
}

// A release that the patch records as working but that does not reproduce the
// package here counts as tried: the untested releases are tried next.
TEST_F(ApplyTest, AWorkingReleaseThatFailsHereFallsBackToUntestedOnes) {
    std::string patch = makePatch(1, 2, "bz29", "", "p");
    ParsedPatch p = parsePatch(readFile(patch));
    ASSERT_TRUE(p.ok);
    // 0x80000000 >> 10 is 0x200000 and 0x40000000 >> 10 is 0x100000. Together with block size 9
    // this gives newParams 0x300009. The make test expects this pair of bits for a 1.0.6 that
    // tested as working.
    const uint32_t tested5 = 0x80000000u >> 10, works5 = 0x40000000u >> 10;
    p.entries[0].newParams = 9 | tested5 | works5;
    writeFile(pub / "p5.prv", buildPatch(4, p.entries));
    toMirror(1, "bz29");
    ScratchDir fake;  // a "1.0.6" whose output differs from the real one
    // The fake runs the real bzip2 and then prints an extra "x", so its output can never match the
    // published package.
    writeFakeBzip2(fake / "bzip2-1.0.6", "1.0.6", "/bin/bzip2 \"$@\"; printf x");
    std::string env = "PATH=" + shellQuote(fake.path()) + ":\"$PATH\"";
    RunResult r = pakrev("-pv -D " + shellQuote(mirror.path()) + " " + shellQuote(pub / "p5.prv"), work.path(), env);
    EXPECT_EQ(r.status, 0) << r.err;
    // The -v output must show that the recorded working 1.0.6 was tried first, and that the run
    // then went on to try other releases before succeeding.
    EXPECT_NE(r.out.find("using working compression format: 1.0.6\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("trying to use "), std::string::npos);
    expectRebuilt(2, "bz29");
}

// The move into place is done in process: an mv on the search path that
// would die half way is never run, and a move across file systems (the
// workspace on another one, where the machine has one) copies into a fresh
// name beside the package first. Nothing partial is left anywhere.
TEST_F(ApplyTest, TheMoveIntoPlaceNeverLeavesAPartialPackage) {
    std::string patch = makePatch(1, 2, "tar", "", "p");
    toMirror(1, "tar");
    ScratchDir fake;
    // If pakrev ran this mv, the target would get only the first 100 bytes before the script kills
    // its own shell with SIGKILL. The byte comparison below would then fail.
    writeScript(fake / "mv", "head -c 100 \"$1\" > \"$2\"; kill -9 $$\n");
    std::string env = "PATH=" + shellQuote(fake.path()) + ":\"$PATH\"";
    // An empty entry means no TMPDIR, so the workspace sits beside the package. A /dev/shm
    // directory is added only when it is on a different device from work, to force a move across
    // file systems.
    std::vector<std::string> workspaces = {""};
    struct stat shm, here;
    // mkdtemp rewrites the XXXXXX in place, so afterwards elsewhere holds the real directory name
    // used by TMPDIR and rmdir.
    char elsewhere[] = "/dev/shm/pakrev-test-XXXXXX";
    if (stat("/dev/shm", &shm) == 0 && stat(work.path().c_str(), &here) == 0 &&
        shm.st_dev != here.st_dev && mkdtemp(elsewhere) != nullptr)
        workspaces.push_back(elsewhere);
    for (const std::string& ws : workspaces) {
        SCOPED_TRACE(ws.empty() ? "workspace beside" : "workspace on another file system");
        RunResult r = pakrev("-p -D " + shellQuote(mirror.path()) + " " + shellQuote(patch),
                             work.path(), env + (ws.empty() ? "" : " TMPDIR=" + shellQuote(ws)));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "pkg-1.1.tar -> pkg-1.2.tar: OK\n");
        expectRebuilt(2, "tar");
        expectNoPartialFiles(work.path());
        if (!ws.empty()) {
            // The workspace on the other file system must be empty once the package has been moved
            // into work.
            EXPECT_TRUE(listDir(ws).empty()) << "workspace left behind";
        }
        // No -f is passed, so the next workspace's run needs pkg-1.2.tar.gz gone from work.
        unlink((work / "pkg-1.2.tar").c_str());
    }
    // The directory exists only when it was added to workspaces, that is, when mkdtemp succeeded.
    if (workspaces.size() > 1) rmdir(elsewhere);
}

// One damaged or hostile patch: its bytes, and the exit status, stdout and stderr it must produce.
struct HostileCase {
    const char* name;
    std::string bytes;
    int status;
    std::string out;
    std::string err;
};

TEST_F(ApplyTest, HostileAndDamagedPatches) {
    std::string patch = makePatch(1, 2, "gz9", "", "p");
    std::string good = readFile(patch);
    ParsedPatch p = parsePatch(good);
    ASSERT_TRUE(p.ok);
    toMirror(1, "gz9");
    // Copies the good entries, lets change edit the first one, and rebuilds a version 4 patch.
    // Since p is never modified, every case starts from the same good entry.
    auto with = [&](auto change) {
        std::vector<ParsedEntry> entries = p.entries;
        change(entries[0]);
        return buildPatch(4, entries);
    };
    const std::string line = "pkg-1.1.tar.gz -> pkg-1.2.tar.gz: ";
    const std::string truncated = "error: patch is truncated\n";
    // The "wrong magic" message quotes the patch path, so the expected text is built from the same
    // h.prv path that the loop writes.
    const std::string path = pub / "h.prv";
    // Failures in the header or version print only to stderr with an empty stdout. Failures inside
    // an entry first print the entry's line. Unsafe names (a "..", absolute or empty name) are
    // refused before any file is touched.
    std::vector<HostileCase> cases = {
        {"wrong magic", "PKR" + good.substr(3), 1, "", "cannot read file " + path + "\n"},
        {"version 1", "PRV" + u16(1) + good.substr(5), 1, "", "error: Old patch.  Can be read by pakrev <= 0.2.1.  Support removed before popuralized.\n"},
        {"version 5", "PRV" + u16(5) + good.substr(5), 1, "", "error: Cannot read package format.  Upgrade pakrev\n"},
        {"truncated header", "PRV\x04", 1, "", truncated},
        {"delta length 0", with([](ParsedEntry& e) { e.delta.clear(); }), 1, line + "FAILED\n", truncated},
        {"truncated delta", good.substr(0, good.size() - p.entries[0].fixup.size() - 4 - 10), 1, line + "FAILED\n", truncated},
        {"truncated fixup", good.substr(0, good.size() - 5), 1, line + "FAILED\n", truncated},
        {"unknown old kind", with([](ParsedEntry& e) { e.oldKind = 3; }), 1, line + "Can't uncompress old package.  Upgrade pakrev.\n", ""},
        {"unknown new kind", with([](ParsedEntry& e) { e.newKind = 9; }), 1, line + "Can't re-compress package.  Upgrade pakrev.\n", ""},
        {"dot-dot name", with([](ParsedEntry& e) { e.newName = "../escaped.tar.gz"; }), 1, "pkg-1.1.tar.gz -> ../escaped.tar.gz: unsafe package name in patch.\n", ""},
        {"absolute name", with([](ParsedEntry& e) { e.oldName = "/etc/passwd"; }), 1, "/etc/passwd -> pkg-1.2.tar.gz: unsafe package name in patch.\n", ""},
        {"empty name", with([](ParsedEntry& e) { e.newName = ""; }), 1, "pkg-1.1.tar.gz -> : unsafe package name in patch.\n", ""},
        {"wrong old digest", with([](ParsedEntry& e) { e.oldMd5[0] ^= 1; }), 1, line + "previous package is corrupt\n", ""},
        {"delta of no known format", with([](ParsedEntry& e) { e.delta = "garbage!"; }), 1, line + "FAILED\n", "Unknown delta format used.  Try upgrading pakrev\n"},
        {"damaged delta", with([](ParsedEntry& e) { e.delta = "SGD" + u16(1) + "\x04" + u32(0) + u32(100) + u32(0) + "short"; }), 1,
         line + "Error.  patchfile is truncated\nError applying patch\n", ""},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(pub / "h.prv", c.bytes);
        RunResult r = pakrev("-p -D " + shellQuote(mirror.path()) + " " + shellQuote(pub / "h.prv"), work.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // No case may leave anything in work, not even a partial package.
        EXPECT_TRUE(listDir(work.path()).empty());
        // The "../escaped.tar.gz" entry must not have created a file beside pub's directory
        // either.
        EXPECT_FALSE(exists(pub.path() + "/../escaped.tar.gz"));
    }
}

TEST_F(ApplyTest, NamesWithShellCharactersAreJustNames) {
    // The name holds a space, a semicolon, $( ), backticks and a quote. Passed through a shell
    // unquoted, any of them would run touch and create one of the pwned files.
    const std::string odd = "pkg 1;touch pwned$(touch pwned2)`touch pwned3`'.tar";
    std::string tarPath = makeReleaseTar(pub.path(), "one", 1);
    std::string tar2 = makeReleaseTar(pub.path(), "two", 2);
    // shellQuote makes the test's own cp treat the whole odd name as one argument.
    runShell("cp " + shellQuote(tarPath) + " " + shellQuote(mirror / odd));
    runShell("cp " + shellQuote(tarPath) + " " + shellQuote(pub / odd));
    runShell("cp " + shellQuote(tar2) + " " + shellQuote(pub / ("new " + odd)));
    RunResult r = pakrev("-m " + shellQuote(odd) + " " + shellQuote("new " + odd) + " p", pub.path());
    ASSERT_EQ(r.status, 0) << r.err;
    r = pakrev("-p -D " + shellQuote(mirror.path()) + " " + shellQuote(pub / "p"), work.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(work / ("new " + odd)), readFile(tar2));
    // None of the three pwned files may exist in any of the directories used, so no part of the
    // names was run as a command.
    for (const ScratchDir* d : {&pub, &mirror, &work})
        for (const char* bad : {"pwned", "pwned2", "pwned3"}) EXPECT_FALSE(exists(d->path() + "/" + bad));
}

// Names that begin with "-" reach every program as paths, never as options.
TEST_F(ApplyTest, NamesThatLookLikeOptions) {
    std::string patch = makePatch(1, 2, "gz9", "", "p");
    ParsedPatch p = parsePatch(readFile(patch));
    ASSERT_TRUE(p.ok);
    // Both names start with "-". A program that took them as options would not read the old
    // package or write the new one.
    p.entries[0].oldName = "-old.tar.gz";
    p.entries[0].newName = "-new.tar.gz";
    writeFile(pub / "dash.prv", buildPatch(4, p.entries));
    // "./" keeps cp from reading the name as an option. Without -D, the source is found in the
    // current directory, work.
    runShell("cp " + shellQuote(pub / packageName(1, "gz9")) + " ./-old.tar.gz", work.path());
    RunResult r = pakrev("-p " + shellQuote(pub / "dash.prv"), work.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "-old.tar.gz -> -new.tar.gz: OK\n");
    EXPECT_EQ(readFile(work / "-new.tar.gz"), readFile(pub / packageName(2, "gz9")));
}

TEST_F(ApplyTest, PatchFileContainers) {
    // Covers mixed archive members, an archive missing its end blocks, nested compression, and
    // inputs that are no patch at all.
    std::string patch = makePatch(1, 2, "tar", "", "p");
    toMirror(1, "tar");
    std::string dirArg = "-D " + shellQuote(mirror.path()) + " ";
    // A tar whose members are a patch and then a text file: the patch is
    // applied, then the run stops at the text.
    writeFile(pub / "notes.txt", "just text\n");
    runShell("tar -cf mixed.tar p notes.txt", pub.path());
    // The patch member is applied first, and the run then stops at the text member with status 1.
    // The OK line is already printed and the package already placed by then.
    RunResult r = pakrev("-p " + dirArg + shellQuote(pub / "mixed.tar"), work.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "pkg-1.1.tar -> pkg-1.2.tar: OK\n");
    EXPECT_EQ(r.err.find("cannot read file "), 0u);
    expectRebuilt(2, "tar");
    runShell("rm -f " + shellQuote(work / "pkg-1.2.tar"));

    // A tar without its two end blocks still ends.
    runShell("tar -cf p.tar p && head -c $(( $(stat -c %s p.tar) - 1024 )) p.tar > noend.tar", pub.path());
    // The remainder must still be a whole number of 512-byte blocks, or the case would test a
    // damaged member rather than missing end blocks.
    ASSERT_EQ(readFile(pub / "noend.tar").size() % 512, 0u);
    r = pakrev("-p " + dirArg + shellQuote(pub / "noend.tar"), work.path());
    EXPECT_EQ(r.out, "pkg-1.1.tar -> pkg-1.2.tar: OK\n");
    runShell("rm -f " + shellQuote(work / "pkg-1.2.tar"));

    // Deep nesting: gzip of a tar of a bzip2 of a tar of a gzip of the patch.
    ASSERT_EQ(runShell("gzip -c p > l1.gz && tar -cf l2.tar l1.gz && bzip2 -c l2.tar > l3.bz2 && "
                       "tar -cf l4.tar l3.bz2 && gzip -c l4.tar > deep.gz",
                       pub.path())
                  .status,
              0);
    r = pakrev("-p " + dirArg + shellQuote(pub / "deep.gz"), work.path());
    EXPECT_EQ(r.out, "pkg-1.1.tar -> pkg-1.2.tar: OK\n");
    expectRebuilt(2, "tar");

    // Files that are not patches at all.
    struct NotAPatch { const char* name; std::string bytes; };
    // A zip header, bare xdelta and segdiff tags, plain text and an empty file are all refused
    // with the same "cannot read file" message.
    const NotAPatch others[] = {{"text", "hello\n"}, {"zip", std::string("PK\x03\x04rest", 8)},
                                {"xdelta", "%XDZ004"}, {"segdiff", "SGD\x01"}, {"empty", ""}};
    for (const NotAPatch& o : others) {
        SCOPED_TRACE(o.name);
        writeFile(pub / "x", o.bytes);
        r = pakrev("-p " + shellQuote(pub / "x"), work.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "cannot read file " + pub / "x" + "\n");
    }
    // A path that does not exist gets its own message, distinct from the one for an unreadable
    // file.
    r = pakrev("-p " + shellQuote(pub / "nothere"), work.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "file is missing: " + pub / "nothere" + "\n");
}

}  // namespace
