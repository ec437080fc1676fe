// Children: every program pakrev runs is "/bin/sh -c LINE", forked and
// exec'd into a process group of its own, and waited for here, so that a
// stop signal can always end it together with its pipeline.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "driver/options.h"
#include "progress/progress.h"
#include "runtime/internal.h"
#include "runtime/runtime.h"

namespace {

const char SHELL[] = "/bin/sh";

// A free slot of childGroups, now taken (-1); nullptr when all are taken.
std::atomic<int>* takeChildSlot() {
    for (std::atomic<int>& slot : childGroups) {
        int expected = 0;
        if (slot.compare_exchange_strong(expected, -1)) return &slot;
    }
    return nullptr;
}

// Work beside the main thread prints nothing while it runs: what its
// children write on standard error goes into an anonymous file and joins
// the work's held output when the child is over, so it shows where the
// steps run one after the other would have shown it, and not at all when
// the work is stopped. Elsewhere (or when no such file can be made) the
// child writes on pakrev's standard error.
struct ChildErrors {
    int fd = -1;
    ChildErrors() {
        if (outputHeld()) fd = memfd_create("pakrev-child-errors", MFD_CLOEXEC);
    }
    ~ChildErrors() {
        if (fd >= 0) close(fd);
    }
    ChildErrors(const ChildErrors&) = delete;
    ChildErrors& operator=(const ChildErrors&) = delete;
    // Adds what the child wrote to the held output.
    void hold() {
        if (fd < 0) return;
        std::string text;
        char buffer[4096];
        off_t at = 0;
        for (;;) {
            ssize_t got = pread(fd, buffer, sizeof buffer, at);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            text.append(buffer, static_cast<size_t>(got));
            at += got;
        }
        if (!text.empty()) reportError("%s", text.c_str());
    }
};

// Starts the line with its standard output on outputFd, its standard
// input on inputFd and its standard error on errorFd (-1: pakrev's own).
// Returns the child's pid (also its process group) and the slot it holds;
// -1 when no child was started (fork failed, no slot, or no child may
// start now).
pid_t startShell(const std::string& line, int outputFd, int inputFd, int errorFd,
                 std::atomic<int>*& slot) {
    fflush(stdout);
    fflush(stderr);
    sigset_t block, previous;
    stopSignalSet(&block);
    // Blocked until the child is on record, so the handler sees either no
    // child or one whose group exists; a slot taken before the fork tells a
    // handler on another thread that a child is on its way.
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    slot = childStartRefused() ? nullptr : takeChildSlot();
    if (!slot) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        for (size_t i = 0; i < HANDLED_SIGNAL_COUNT; ++i) signal(HANDLED_SIGNALS[i], SIG_DFL);
        if (outputFd >= 0 && outputFd != STDOUT_FILENO) dup2(outputFd, STDOUT_FILENO);
        if (inputFd >= 0 && inputFd != STDIN_FILENO) dup2(inputFd, STDIN_FILENO);
        if (errorFd >= 0 && errorFd != STDERR_FILENO) dup2(errorFd, STDERR_FILENO);
        // Work beside the main thread runs with the stop signals blocked;
        // its children take them as any program does.
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        sigprocmask(SIG_UNBLOCK, &block, nullptr);
        execl(SHELL, "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) {
        // Also done by the child; whichever comes first makes the group.
        setpgid(pid, pid);
        slot->store(pid);
        // A stop that came while the slot was not yet a group.
        if (noteChildGroup(pid) || caughtStopSignal) kill(-pid, SIGTERM);
    } else {
        slot->store(0);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return pid;
}

// Waits for the started line and returns its raw wait status, joining the
// thread that feeds its input (when given) once the line has ended; ends
// the run with "Caught signal" when a stop signal came meanwhile.
int finishShell(pid_t pid, std::atomic<int>* slot, std::thread* feeder = nullptr) {
    // Waits without reaping first: while the child is a zombie its pid and
    // group cannot be reused, so the handler may still signal the group.
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    // Its pipe has no reader now: the feeder ends (at the latest when its
    // data ends or a stop is asked).
    if (feeder) feeder->join();
    sigset_t block, previous;
    stopSignalSet(&block);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    slot->store(0);
    noteChildGroup(0);
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Members that the line left behind and that are gone by now.
    while (waitpid(-pid, nullptr, WNOHANG) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (caughtStopSignal) {
        stopProcessGroup(pid);
        errorExit("Caught signal");
    }
    // Work that is being stopped leaves none of its group behind.
    if (childStartRefused()) stopProcessGroup(pid);
    return status;
}

}  // namespace

int runShellLine(const std::string& line) {
    std::atomic<int>* slot = nullptr;
    ChildErrors errors;
    pid_t pid = startShell(line, -1, -1, errors.fd, slot);
    if (pid < 0) return -1;
    int status = finishShell(pid, slot);
    errors.hold();
    return status;
}

int readCommandOutput(const std::string& line,
                      const std::function<bool(const unsigned char*, size_t)>& consume) {
    return runFilterCommand(line, nullptr, consume);
}

namespace {

// Writes everything produce delivers into fd, then closes it. False when
// produce reported a failure; a reader that went away only ends the
// writing. Runs on a thread of its own with SIGPIPE blocked: a write to a
// pipe nobody reads fails with EPIPE, and the signal it raised is taken
// back here.
bool feedPipe(int fd, const ProduceInput& produce) {
    std::vector<unsigned char> buffer(1u << 16);
    bool ok = true, open = true;
    while (open) {
        long got = produce(buffer.data(), buffer.size());
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        const unsigned char* data = buffer.data();
        size_t left = static_cast<size_t>(got);
        while (left > 0) {
            ssize_t put = write(fd, data, left);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                open = false;
                break;
            }
            data += put;
            left -= static_cast<size_t>(put);
        }
    }
    close(fd);
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    const struct timespec none = {0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {
    }
    return ok;
}

}  // namespace

int runFilterCommand(const std::string& line, const ProduceInput& produce,
                     const std::function<bool(const unsigned char*, size_t)>& consume) {
    int out[2] = {-1, -1}, in[2] = {-1, -1};
    if (consume && pipe2(out, O_CLOEXEC) != 0) return -1;
    if (produce && pipe2(in, O_CLOEXEC) != 0) {
        if (consume) {
            close(out[0]);
            close(out[1]);
        }
        return -1;
    }
    std::atomic<int>* slot = nullptr;
    ChildErrors errors;
    pid_t pid = startShell(line, out[1], in[0], errors.fd, slot);
    if (consume) close(out[1]);
    if (produce) close(in[0]);
    if (pid < 0) {
        if (consume) close(out[0]);
        if (produce) close(in[1]);
        return -1;
    }
    bool fed = true;
    std::thread feeder;
    if (produce) {
        // The feeder stops when the work of this thread is asked to stop.
        void* work = workOfThisThread();
        sigset_t block, previous;
        stopSignalSet(&block);
        sigaddset(&block, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &block, &previous);
        feeder = std::thread([&fed, &produce, work, fd = in[1]] {
            adoptWork(work);
            fed = feedPipe(fd, produce);
        });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    if (consume) {
        unsigned char buffer[1 << 16];
        for (;;) {
            ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0 || !consume(buffer, static_cast<size_t>(got))) break;
        }
        close(out[0]);
    }
    // A program that ended without reading all its input leaves the feeder
    // with a closed pipe; one still reading is waited for.
    int status = finishShell(pid, slot, feeder.joinable() ? &feeder : nullptr);
    errors.hold();
    return fed ? status : -1;
}
