// The shell command runner: command lines of external programs, built from
// quoted words, run through runShellLine with their status screened for
// interrupts and missing programs.
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "driver/options.h"
#include "runtime/runtime.h"

// Empty text is not plain, so it comes back as ''. For example, "it's" becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
    bool plain = !text.empty();
    for (unsigned char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.' || c == '/' || c == '+' || c == ',' || c == ':' ||
                  c == '@' || c == '%' || c == '=' || c == '-';
        if (!ok) {
            plain = false;
            break;
        }
    }
    if (plain) return text;
    std::string quoted = "'";
    for (char c : text) {
        // Closes the quote, adds an escaped quote and reopens, since nothing can be escaped inside
        // single quotes.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return quoted;
}

std::string shellPath(const std::string& path) {
    // A path such as "-x" becomes "./-x" before quoting.
    return shellQuote(!path.empty() && path[0] == '-' ? "./" + path : path);
}

int screenStatus(const std::string& program, int status) {
    // The check for -1 keeps the wait macros from reading "no child started" as a real status.
    if (status != -1 && WIFSIGNALED(status) &&
        (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT))
        errorExit("Caught signal");
    // 0x7f00 is the raw status of exit code 127 (127 << 8), which the shell gives when it cannot
    // find a command.
    if (status == 0x7f00) errorExit("A required executable, " + program + ", was not found");
    return status;
}

int runCommand(const std::string& program, const std::string& arguments) {
    // Only the program is quoted here; the arguments are spliced in as given.
    return screenStatus(program, runShellLine(shellQuote(program) + " " + arguments));
}

int filterToFile(const std::string& program, const std::string& source,
                 const std::string& destination) {
    return runCommand(program,
                      "-c " + shellPath(source) + " > " + shellQuote(destination) + " 2> /dev/null");
}

int compressToFile(const std::string& program, char level, const std::string& source,
                   const std::string& destination) {
    // The level digit becomes one option word, so '9' gives "-9". The program reads the file from
    // cat through its standard input.
    return runCommand("cat", shellPath(source) + " | " + shellQuote(program) + " " +
                                 shellQuote(std::string("-") + level) + " > " +
                                 shellQuote(destination));
}
