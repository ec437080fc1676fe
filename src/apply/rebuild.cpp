// Rebuilding a new package from its patched tar: recompress as recorded,
// repair with the fixup delta, verify against the published digest, and only
// then move the result into place, atomically.
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>
#include <thread>

#include "apply/apply.h"
#include "delta/delta.h"
#include "driver/options.h"
#include "package/package.h"
#include "patchfile/patchfile.h"
#include "progress/progress.h"
#include "runtime/runtime.h"

namespace {

// Says why the workspace cannot be written, when that is so; true then.
bool reportWorkspaceFailure() {
    std::string why = workspaceWriteFailure();
    if (why.empty()) return false;
    reportError("cannot write into the workspace %s: %s\n", workspacePath().c_str(), why.c_str());
    return true;
}

std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

bool digestOk(const PackageInfo& package, const std::string& path) {
    return !package.hasMd5 || md5Matches(package.md5, path);
}

bool recompressShown(const PackageKind& kind, const PackageInfo& package, const std::string& out) {
    ProgressStep step("recompressing " + package.fileName, readingOf(package.tarPath));
    return kind.recompress(package, out);
}

// The fixup applied beside the recompression, to its output as it is
// written: a segdiff fixup (applied in process) when more than one thread
// may run and the build is itself work beside the main thread, where a
// recompression that ends the run unwinds through here (on the main thread
// it would end the process with the fixup still running). What it prints
// waits until the recompression is over. The recompression's file ends
// whole or broken before the thread is joined.
class FixupBeside {
public:
    FixupBeside(const std::string& recompressed, const std::string& result,
                const std::string& fixupPath)
        : recompressed(recompressed) {
        expectGrowingFile(recompressed);
        thread = std::thread([this, &result, &fixupPath] {
            holdOutput(&output);
            try {
                applied = applyDeltaFollowed(this->recompressed, result, fixupPath, &written, "fixup");
            } catch (...) {
                applied = APPLY_FAILED;
            }
            holdOutput(nullptr);
        });
    }
    ~FixupBeside() { end(false); }
    FixupBeside(const FixupBeside&) = delete;
    FixupBeside& operator=(const FixupBeside&) = delete;

    // Ends the recompression's file, whole or not, and waits for the fixup.
    void end(bool whole) {
        if (!thread.joinable()) return;
        endGrowingFile(recompressed, whole);
        thread.join();
    }

    std::string recompressed;
    HeldOutput output;
    DeltaResult applied = APPLY_FAILED;
    Md5Digest written{};

private:
    std::thread thread;
};

bool fixupGoesBeside(const PackageInfo& package) {
    return !package.fixupPath.empty() && workThreads() > 1 && outputHeld() &&
           sniffFile(package.fixupPath) == FILE_SEGDIFF;
}

// Builds the finished package into `result` (a workspace file). False, with
// the reason printed, when it cannot be built or does not verify.
bool buildPackage(const PackageInfo& package, const std::string& result) {
    const PackageKind* kind = findKind(package.kind);
    if (!kind || !kind->recompress) return false;
    std::string recompressed = package.fixupPath.empty() ? result : newTempName();
    std::unique_ptr<FixupBeside> beside;
    if (fixupGoesBeside(package))
        beside = std::make_unique<FixupBeside>(recompressed, result, package.fixupPath);
    bool compressed = recompressShown(*kind, package, recompressed);
    if (beside) beside->end(compressed);
    if (!compressed) {
        reportWorkspaceFailure();
        return false;
    }
    // The fixup's output is digested as it is written.
    Md5Digest written{};
    bool digested = false;
    if (!package.fixupPath.empty()) {
        verbose("applying fixup delta\n");
        DeltaResult applied;
        if (beside) {
            printHeldOutput(beside->output);
            applied = beside->applied;
            written = beside->written;
        } else {
            applied = applyDeltaFollowed(recompressed, result, package.fixupPath, &written, "fixup");
        }
        digested = applied == APPLY_OK;
        removeTempFile(recompressed);
        if (applied == APPLY_FAILED) {
            if (!reportWorkspaceFailure())
                reportError("cannot apply the fixup delta of %s\n", package.fullPath().c_str());
            return false;
        }
        if (applied == APPLY_BAD_FORMAT) {
            reportError("Unknown delta format.  Try upgrading pakrev\n");
            return false;
        }
    }
    if (digested ? package.hasMd5 && written != package.md5 : !digestOk(package, result)) {
        reportError("MD5 check failed!!!\n");
        return false;
    }
    return true;
}

// Moves the verified file to a fresh name beside the destination, then
// renames it over the final name: a published name never holds a partial
// file, also when the move crosses file systems and is interrupted.
// The reason is the system's: the failed move's own error where it left one,
// else the directory is probed.
bool placePackage(const PackageInfo& package, const std::string& result) {
    std::string placeholder = newSiblingTempFile(package.fullPath());
    int moveError = 0;
    bool moved = !placeholder.empty() && moveFile(result, placeholder) == 0;
    if (!placeholder.empty() && !moved) moveError = errno;
    if (!moved || !commitSiblingTempFile(placeholder, package.fullPath())) {
        std::string why = moveError != 0 ? std::string(strerror(moveError))
                                         : writeFailureReason(directoryOf(package.fullPath()));
        if (!placeholder.empty()) removeTempFile(placeholder);
        reportError("cannot write %s: %s\n", package.fullPath().c_str(),
                    why.empty() ? "the move into place failed" : why.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool rebuildPackage(PackageInfo& package) {
    std::string result = newTempName();
    bool ok = buildPackage(package, result) && placePackage(package, result);
    removeTempFile(result);
    removeTempFile(package.tarPath);
    return ok;
}

void DeltaAndRebuild::start(const std::string& reference, PackageInfo& package,
                            const std::string& deltaPath, bool rebuild) {
    if (started || workThreads() < 2) return;
    started = true;
    // The names applyDelta and rebuildPackage take first; only the build
    // takes names while the delta runs.
    if (isPackedDelta(deltaPath)) unpackedDelta = newTempName();
    if (rebuild) result = newTempName();
    expectGrowingFile(package.tarPath);
    // The recompression is the longest step: the delta yields to it.
    work.start(
        [reference, &package, deltaPath, this] {
            if (unpackedDelta.empty()) {
                applied = applyDeltaFollowed(reference, package.tarPath, deltaPath);
            } else if (!unpackDelta(deltaPath, unpackedDelta)) {
                endGrowingFile(package.tarPath, false);
                applied = APPLY_FAILED;
            } else {
                applied = applyDeltaFollowed(reference, package.tarPath, unpackedDelta);
            }
            return true;
        },
        false, rebuild);
    if (!rebuild) return;
    buildStarted = true;
    const PackageKind* kind = findKind(package.kind);
    bool follows = kind && kind->followsGrowingTar;
    // It shows its steps.
    work.start(
        [&package, follows, this] {
            if (!follows && !waitForWholeFile(package.tarPath)) return false;
            return buildPackage(package, result);
        },
        true);
}

DeltaResult DeltaAndRebuild::finishDelta(const std::string& reference, PackageInfo& package,
                                         const std::string& deltaPath) {
    if (!started) return applyDelta(reference, package.tarPath, deltaPath);
    work.finish(0);
    if (!unpackedDelta.empty()) removeTempFile(unpackedDelta);
    if (applied != APPLY_OK) work.stopAfter(0);
    return applied;
}

bool DeltaAndRebuild::rebuild(PackageInfo& package) {
    if (!buildStarted) return rebuildPackage(package);
    bool ok = work.finish(1) && placePackage(package, result);
    removeTempFile(result);
    removeTempFile(package.tarPath);
    return ok;
}

std::string workspaceWriteFailure() { return writeFailureReason(workspacePath()); }
