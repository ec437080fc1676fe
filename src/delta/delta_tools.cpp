// Command lines of the external delta programs and of the file comparison.
#include <sys/wait.h>

#include "delta/delta.h"
#include "progress/progress.h"
#include "runtime/runtime.h"
#include "stream/stream.h"

// Uses a default DeltaMaker: the program named "segdiff" and no -f.
int makeDelta(bool useSegdiff, const std::string& oldPath, const std::string& newPath,
              const std::string& deltaPath, const char* stepName) {
    DeltaMaker maker;
    maker.segdiff = useSegdiff;
    return makeDelta(maker, oldPath, newPath, deltaPath, stepName);
}

int makeDelta(const DeltaMaker& maker, const std::string& oldPath, const std::string& newPath,
              const std::string& deltaPath, const char* stepName) {
    // Both programs map their inputs: the old file is indexed, then the new
    // one walked.
    ProgressStep step(stepName, readingOf(std::vector<std::string>{oldPath, newPath}));
    // Each path is quoted for the shell separately. The three join into the one argument string
    // that both programs take in the order old, new, delta.
    std::string files = shellPath(oldPath) + " " + shellPath(newPath) + " " + shellPath(deltaPath);
    if (maker.segdiff) return runCommand(maker.program, (maker.oneWalk ? "-f " : "") + files);
    // xdelta's messages on standard error are discarded; the wait status goes back for deltaMade
    // to judge.
    return runCommand("xdelta", "delta -0 --pristine " + files + " 2> /dev/null");
}

bool deltaMade(bool useSegdiff, int status) {
    // A status of -1 means the command did not run. A signal death fails too. For example, an exit
    // of 1 counts as a made delta for xdelta but as a failure for segdiff.
    if (status == -1 || !WIFEXITED(status)) return false;
    return WEXITSTATUS(status) == 0 || (!useSegdiff && WEXITSTATUS(status) == 1);
}

namespace {

DeltaResult applyPlainDelta(const std::string& referencePath, const std::string& outputPath,
                            const std::string& deltaPath, const char* stepName) {
    FileKind kind = sniffFile(deltaPath);
    int64_t referenceSize = fileSize64(referencePath);
    // A reference of unknown size (negative) makes the progress total 0.
    ProgressStep step(stepName,
                      writingOf(outputPath, referenceSize > 0 ? static_cast<uint64_t>(referenceSize) : 0));
    if (kind == FILE_SEGDIFF)
        return applySegdiffPatch(referencePath, outputPath, deltaPath) == 0 ? APPLY_OK
                                                                            : APPLY_FAILED;
    // An unknown kind returns before any program runs.
    if (kind != FILE_XDELTA) return APPLY_BAD_FORMAT;
    int status = runCommand("xdelta", "patch --pristine " + shellPath(deltaPath) + " " +
                                          shellPath(referencePath) + " " +
                                          shellPath(outputPath));
    return status == 0 ? APPLY_OK : APPLY_FAILED;
}

}  // namespace

DeltaResult applyDelta(const std::string& referencePath, const std::string& outputPath,
                       const std::string& deltaPath, const char* stepName) {
    if (!isPackedDelta(deltaPath))
        return applyPlainDelta(referencePath, outputPath, deltaPath, stepName);
    // The unpacked copy is removed whether unpacking and applying succeed or not.
    std::string unpacked = newTempName();
    DeltaResult result = unpackDelta(deltaPath, unpacked)
                             ? applyPlainDelta(referencePath, outputPath, unpacked, stepName)
                             : APPLY_FAILED;
    removeTempFile(unpacked);
    return result;
}

DeltaResult applyDeltaFollowed(const std::string& referencePath, const std::string& outputPath,
                               const std::string& deltaPath, Md5Digest* digest,
                               const char* stepName) {
    FileKind kind = sniffFile(deltaPath);
    // For an unknown kind, the output is ended as failed before returning, and nothing is applied.
    if (kind != FILE_SEGDIFF && kind != FILE_XDELTA) {
        endGrowingFile(outputPath, false);
        return APPLY_BAD_FORMAT;
    }
    int64_t referenceSize = fileSize64(referencePath);
    ProgressStep step(stepName, writingOf(outputPath, referenceSize > 0
                                                          ? static_cast<uint64_t>(referenceSize)
                                                          : 0));
    // The writer hashes what it writes only when a digest is asked for.
    FollowedFileWriter output(outputPath, digest != nullptr);
    bool ok;
    if (kind == FILE_SEGDIFF) {
        ok = applySegdiffPatchInto(referencePath, output, deltaPath) == 0;
    } else {
        // xdelta writes its output sequentially: into the pipe of its
        // standard output here.
        if (!waitForWholeFile(referencePath)) return APPLY_FAILED;
        // xdelta writes to its standard output, which is read back in chunks. The callback returns
        // false on a short write into the followed file.
        int status = screenStatus(
            "xdelta", readCommandOutput(shellQuote("xdelta") + " patch --pristine " +
                                            shellPath(deltaPath) + " " + shellPath(referencePath) +
                                            " /dev/stdout",
                                        [&output](const unsigned char* bytes, size_t n) {
                                            return output.write(bytes, static_cast<uint32_t>(n)) == n;
                                        }));
        ok = status == 0;
    }
    // The writer is finished with the apply's success, and a false return from finish is a
    // failure.
    if (!output.finish(ok)) return APPLY_FAILED;
    if (digest) *digest = output.digest();
    return APPLY_OK;
}

bool filesIdentical(const std::string& first, const std::string& second) {
    // cmp's output is discarded. Any status but 0, a difference or an error such as a missing
    // file, counts as not identical.
    return runCommand("cmp", shellPath(first) + " " + shellPath(second) + " > /dev/null") == 0;
}
