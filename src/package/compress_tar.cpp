// Compressing a tar with a program, also while the tar is still written.
#include "driver/options.h"
#include "package/package.h"
#include "runtime/runtime.h"
#include "stream/stream.h"

int compressTar(const std::string& program, char level, const std::string& tarPath,
                const std::string& destination,
                const std::function<bool(const unsigned char*, size_t)>& consume) {
    // Screened as the line "cat TAR | PROGRAM" is: a missing program is
    // named "cat" in the message, whichever it was.
    std::string command = shellQuote(program) + " " + shellQuote(std::string("-") + level);
    if (!consume) command += " > " + shellQuote(destination);
    if (!isGrowingFile(tarPath)) {
        if (!consume) return compressToFile(program, level, tarPath, destination);
        return screenStatus("cat",
                            readCommandOutput("cat " + shellPath(tarPath) + " | " + command, consume));
    }
    FollowingIStream in(tarPath);
    if (!in.isOpen()) return -1;
    ProduceInput produce = [&in](unsigned char* buffer, size_t capacity) -> long {
        uint32_t got = in.read(buffer, static_cast<uint32_t>(capacity));
        if (got > 0) return static_cast<long>(got);
        return in.failed() ? -1 : 0;
    };
    return screenStatus("cat", runFilterCommand(command, produce, consume));
}
