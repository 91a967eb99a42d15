// Runs a command and appends to a file what it cost: the wall-clock seconds from start to end,
// and the bytes it (with every process it waited for) moved, as the kernel's I/O accounting in
// /proc/<pid>/io counts them. The counts of a process that has been waited for are added to its
// parent's, so this program's own counts after the wait, less those before, are the command's.
//
//   quorvane-bench-measure FILE COMMAND [ARGUMENT...]
//
// Appends "seconds rchar wchar read_bytes write_bytes cancelled_write_bytes": rchar and wchar are
// the bytes passed to read and write calls (also those a page cache serves), read_bytes the bytes
// fetched from the disk, write_bytes the bytes of the pages made dirty (what the disk will be
// sent), cancelled_write_bytes those of dirty pages dropped again by a truncation. Exits with the
// command's status; a command that fails appends nothing.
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
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("waitpid");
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
    std::ofstream out(argv[1], std::ios::app);
    out << line.str() << '\n';
    out.flush();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 2;
    }
    return 0;
}
