// Delta engines: the command lines of the external delta programs (xdelta,
// and our own segdiff maker), and the built-in applier of segdiff deltas.
#pragma once

#include <cstdint>
#include <string>

#include "delta/segdiff_format.h"
#include "stream/stream.h"

enum DeltaResult { APPLY_OK = 0, APPLY_FAILED = 1, APPLY_BAD_FORMAT = 2 };

// Writes a delta from oldPath to newPath into deltaPath with segdiff (when
// useSegdiff) or "xdelta delta -0 --pristine". Returns the wait status.
// deltaMade tells from it whether the delta was written: segdiff exits 0,
// xdelta 0 (files equal) or 1 (files differ); anything else, and a death by
// a signal, is a failure.
bool deltaMade(bool useSegdiff, int status);
// The progress line names the step `stepName`.
int makeDelta(bool useSegdiff, const std::string& oldPath, const std::string& newPath,
              const std::string& deltaPath, const char* stepName = "delta");

// Which program makes a delta, and how.
struct DeltaMaker {
    bool segdiff = false;              // segdiff, else xdelta
    std::string program = "segdiff";   // the segdiff that runs: a name on $PATH, or a path
    bool oneWalk = false;              // segdiff -f: no weighing with bzip2, for a delta packed with xz
};
int makeDelta(const DeltaMaker& maker, const std::string& oldPath, const std::string& newPath,
              const std::string& deltaPath, const char* stepName = "delta");

// Rebuilds outputPath from referencePath and the delta, chosen by the delta's
// leading bytes: "SGD" goes to the built-in applier, "%XDZ" to "xdelta patch";
// a packed delta (below) is unpacked into the workspace first and must hold
// one of those two. Anything else is APPLY_BAD_FORMAT and nothing runs; a
// packed delta that does not unpack is APPLY_FAILED. The progress line
// names the step `stepName` and takes the reference's size as the
// output's.
DeltaResult applyDelta(const std::string& referencePath, const std::string& outputPath,
                       const std::string& deltaPath, const char* stepName = "delta");

// As applyDelta, writing the output so that readers may follow it while it
// is written (stream.h): the built-in applier writes through a
// FollowedFileWriter, xdelta into a pipe that pakrev copies into one. The
// reference, too, may still be being written, for a segdiff delta (xdelta
// maps it: it must be whole). The output ends whole only with APPLY_OK.
// With `digest`, the MD5 of the output is taken as it is written and stored
// there (with APPLY_OK). The progress line names the step `stepName`.
// A packed delta is not unpacked here (APPLY_BAD_FORMAT): unpackDelta first.
DeltaResult applyDeltaFollowed(const std::string& referencePath, const std::string& outputPath,
                               const std::string& deltaPath, Md5Digest* digest = nullptr,
                               const char* stepName = "delta");

// ---- Packed deltas ---------------------------------------------------------
// A delta stored as one xz stream (magic FD 37 7A 58 5A 00), nothing after
// it. The makers write them only for the package kinds whose readers all
// unpack them (the kind table's packsDelta).

// The most bytes a packed delta may unpack to: as much as a delta block can
// hold. And the most memory its decoder may take: the packer's dictionary
// is at most 8 MiB, and the bound leaves room for xz's largest preset.
constexpr uint64_t PACKED_DELTA_MAX = 0xFFFFFFFFull;
constexpr uint64_t PACKED_DELTA_MEMORY = 256ull << 20;

// True when the file begins with the xz magic.
bool isPackedDelta(const std::string& path);
// Packs the delta at deltaPath into packedPath (created or truncated): xz
// preset 6, a dictionary no larger than the delta needs, CRC64. False when
// a file cannot be read or written.
bool packDelta(const std::string& deltaPath, const std::string& packedPath);
// Unpacks a packed delta into deltaPath (created or truncated). False when
// the file is not one whole xz stream whose check agrees, would need more
// than PACKED_DELTA_MEMORY or unpack to more than PACKED_DELTA_MAX bytes, or
// the output cannot be written.
bool unpackDelta(const std::string& packedPath, const std::string& deltaPath);

// True when "cmp FIRST SECOND" exits 0.
bool filesIdentical(const std::string& first, const std::string& second);

// ---- segdiff deltas (format in delta/segdiff_format.h) -------------------

// Applies a segdiff delta. Returns 0 when the output was rebuilt, 1 when a
// file cannot be opened, the header is not acceptable or the records would
// write more than the declared output size (nothing is written then), -1
// when data ran out (also for a delta that ends inside its header or record
// table, or whose literal bytes are not all in the file) or the output could
// not be written. Never writes more than the declared output size. Messages
// go to standard output.
int applySegdiffPatch(const std::string& referencePath, const std::string& outputPath,
                      const std::string& deltaPath);
// The same into a writer that the caller opened and finishes (it is only
// drained here). The reference may still be being written (stream.h).
int applySegdiffPatchInto(const std::string& referencePath, FollowedFileWriter& output,
                          const std::string& deltaPath);
