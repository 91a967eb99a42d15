// Runs a command and appends to a file what it cost: the wall-clock seconds from start to end,
// the bytes it (with every process it waited for) moved, as the kernel's I/O accounting in
// /proc/<pid>/io counts them, and its peak memory. The counts of a process that has been waited
// for are added to its parent's, so this program's own counts after the wait, less those before,
// are the command's. The peak memory is the largest resident set of the command and of the
// processes it waited for, as wait4 reports it: the figure `/usr/bin/time -f %M` prints, without
// the time that running one more program between this one and the command would add.
//
//   quorvane-bench-measure FILE COMMAND [ARGUMENT...]
//
// Appends "seconds rchar wchar read_bytes write_bytes cancelled_write_bytes peak_kilobytes":
// rchar and wchar are the bytes passed to read and write calls (also those a page cache serves),
// read_bytes the bytes fetched from the disk, write_bytes the bytes of the pages made dirty (what
// the disk will be sent), cancelled_write_bytes those of dirty pages dropped again by a truncation
// or removal. Exits with the command's status; a command that fails appends nothing.
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

const char* const kFields[] = {"rchar", "wchar", "read_bytes", "write_bytes",
                               "cancelled_write_bytes"};

// This process's I/O counts; empty when the kernel keeps none.
std::map<std::string, long long> OwnCounts() {
    std::map<std::string, long long> counts;
    std::ifstream in("/proc/self/io");
    std::string name;
    long long value = 0;
    while (in >> name >> value) {
        if (!name.empty() && name.back() == ':') name.pop_back();
        counts[name] = value;
    }
    return counts;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FILE COMMAND [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    const std::map<std::string, long long> before = OwnCounts();
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 2;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        std::fprintf(stderr, "cannot run %s: %s\n", argv[2], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            return 2;
        }
    }
    const auto end = std::chrono::steady_clock::now();
    const std::map<std::string, long long> after = OwnCounts();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code != 0) return code;

    std::ostringstream line;
    line.setf(std::ios::fixed);
    line.precision(4);
    line << std::chrono::duration<double>(end - start).count();
    for (const char* field : kFields) {
        const auto a = after.find(field);
        const auto b = before.find(field);
        line << ' ' << (a == after.end() || b == before.end() ? -1 : a->second - b->second);
    }
    line << ' ' << usage.ru_maxrss;
    std::ofstream out(argv[1], std::ios::app);
    out << line.str() << '\n';
    out.flush();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 2;
    }
    return 0;
}
