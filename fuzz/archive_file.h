#pragma once

// What the archive targets share: a folder of their own on a memory file system when there is
// one (the update flushes to disk, which would make each run slow), the input written there as
// the archive, and the temporary folder pointed there too, so that anything left is seen.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "rename.h"

namespace quorvane::fuzz {

inline const std::string& WorkFolder() {
    // Never destroyed: the exit handler that removes the folder runs after static destructors.
    static const std::string* const folder = [] {
        std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string dir = base + "/quorvane-fuzz-" + std::to_string(::getpid());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir + "/tmp");
        ::setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
        std::atexit([] { std::filesystem::remove_all(WorkFolder()); });
        return new std::string(dir);
    }();
    return *folder;
}

inline std::string WriteArchive(const std::uint8_t* data, std::size_t size) {
    std::string path = WorkFolder() + "/War3Patch.MPQ";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) std::abort();
    return path;
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Only the archive may be in the folder, and nothing in the temporary folder.
inline bool NothingLeft() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(WorkFolder())) {
        (void)e;
        ++n;
    }
    return n == 2 && std::filesystem::is_empty(WorkFolder() + "/tmp");
}

class Recorder : public Reporter {
  public:
    void ShowMessage(Outcome outcome, const std::string&) override { outcomes.push_back(outcome); }
    std::vector<Outcome> outcomes;
};

}  // namespace quorvane::fuzz
