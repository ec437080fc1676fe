// Finding a program by name without running a shell: on $PATH, or beside
// the running pakrev (where an installation or a build puts segdiff).
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "runtime/runtime.h"

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string findProgramOnPath(const std::string& name) {
    const char* path = getenv("PATH");
    if (!path) return "";
    std::string dirs = path;
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        // An empty entry is the current directory, as for the shell.
        std::string dir = colon > start ? dirs.substr(start, colon - start) : ".";
        if (isExecutableFile(dir + "/" + name)) return dir + "/" + name;
        start = colon + 1;
    }
    return "";
}

std::string programBesideSelf(const std::string& name) {
    char self[PATH_MAX + 1];
    ssize_t length = readlink("/proc/self/exe", self, PATH_MAX);
    if (length <= 0) return "";
    std::string dir(self, static_cast<size_t>(length));
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return "";
    std::string candidate = dir.substr(0, slash + 1) + name;
    return isExecutableFile(candidate) ? candidate : "";
}
