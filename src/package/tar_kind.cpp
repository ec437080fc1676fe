// The plain tar kind.
#include <cstdio>
#include <vector>

#include "driver/options.h"
#include "package/kinds.h"
#include "runtime/runtime.h"

// Copies the package byte for byte into the tar stream in 1 MiB chunks, feeding the package
// digest, when wanted, as it goes.
bool decompressTar(const std::string& package, TarSink& tar) {
    FILE* in = fopen(package.c_str(), "rb");
    if (!in) return false;
    std::vector<unsigned char> buffer(1u << 20);
    bool ok = true;
    for (;;) {
        size_t got = fread(buffer.data(), 1, buffer.size(), in);
        if (got == 0) break;
        if (tar.packageInput()) tar.packageInput()->add(buffer.data(), got);
        if (tar.stream().write(buffer.data(), static_cast<uint32_t>(got)) != got) {
            ok = false;
            break;
        }
    }
    // fread returns 0 both at the end and on error; ferror tells them apart, so a read error
    // fails.
    ok = !ferror(in) && ok;
    fclose(in);
    // The package digest counts only when every byte passed through.
    if (ok) tar.packageReadWhole();
    return ok;
}

void characteriseTar(const PackageInfo&, const std::string&, Characterisation& out) {
    // Reset first, so no fixup or parameter block path remains.
    out = Characterisation{};
    out.kind = KIND_TAR;
}

bool recompressTar(const PackageInfo& package, const std::string& output) {
    if (catToFile(package.tarPath, output) == 0) return true;
    reportError("cannot copy the rebuilt tar of %s\n", package.fullPath().c_str());
    return false;
}
