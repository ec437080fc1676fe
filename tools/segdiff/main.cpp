// segdiff [-v] [-f] OLD NEW DELTA
#include <cstdio>
#include <cstring>
#include <string>

#include "segdiff.h"

using namespace segdiff;

namespace {

const char USAGE[] =
    "usage: segdiff [-v] [-f] OLD NEW DELTA\n"
    "Writes to DELTA a segdiff delta that rebuilds NEW from OLD.\n"
    "  -v  print what the delta holds on standard error\n"
    "  -f  walk NEW once, without weighing the delta with bzip2\n";

}  // namespace

int main(int argc, char** argv) {
    bool verbose = false, weigh = true;
    int first = 1;
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    // Options must come before the paths: the first argument other than exactly -v or -f ends the
    // loop and becomes OLD, so a flag given after a path is taken as a path.
    for (; first < argc; ++first) {
        if (std::strcmp(argv[first], "-v") == 0)
            verbose = true;
        else if (std::strcmp(argv[first], "-f") == 0)
            weigh = false;
        else
            break;
    }
    // Exactly three paths must remain, or the usage goes to standard error with status 1.
    if (argc - first != 3) {
        std::fputs(USAGE, stderr);
        return 1;
    }
    const std::string oldPath = argv[first], newPath = argv[first + 1], deltaPath = argv[first + 2];

    InputFile oldFile, newFile;
    // mapInput exits through fail() on a missing, unreadable or too large input.
    mapInput(oldFile, oldPath);
    mapInput(newFile, newPath);
    OutputFile out;
    openOutput(out, deltaPath);

    DeltaWriter writer;
    startDelta(writer, out);
    // The writer is started before copies reach it, and finishDelta writes literal data and header
    // only after the last copy, before commitOutput renames the delta into place.
    MatchStats stats = findCopies(oldFile, newFile, writer, weigh);
    finishDelta(writer, oldFile, newFile);
    commitOutput(out);

    // The literal count is NEW's size minus the copied bytes, the trailing literal included.
    if (verbose)
        std::fprintf(stderr, "segdiff: %llu records, %llu copies (%llu resumed), %llu bytes copied, %llu literal\n",
                     static_cast<unsigned long long>(writer.recordCount),
                     static_cast<unsigned long long>(stats.copies),
                     static_cast<unsigned long long>(stats.resumed),
                     static_cast<unsigned long long>(stats.copiedBytes),
                     static_cast<unsigned long long>(newFile.size - stats.copiedBytes));
    unmapInput(oldFile);
    unmapInput(newFile);
    return 0;
}
