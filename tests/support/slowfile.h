#pragma once

// A file whose every call takes at least a given time, as on a slow disk or a network share:
// set over a whole rename with SetFileOpenHook (fileio.h), it shows whether a window stays
// responsive wherever the work spends its time.

#include <chrono>
#include <memory>
#include <thread>

#include "faultfile.h"

namespace quorvane::test {

class SlowFile : public PassThroughFile {
  public:
    SlowFile(std::unique_ptr<RandomAccessFile> inner, std::chrono::milliseconds delay)
        : PassThroughFile(std::move(inner)), delay_(delay) {}
    void ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override {
        Wait();
        PassThroughFile::ReadAt(offset, buffer, count);
    }
    void WriteAt(std::uint64_t offset, const void* data, std::size_t count) override {
        Wait();
        PassThroughFile::WriteAt(offset, data, count);
    }
    void Flush() override {
        Wait();
        PassThroughFile::Flush();
    }
    void Truncate(std::uint64_t size) override {
        Wait();
        PassThroughFile::Truncate(size);
    }

  private:
    void Wait() const { std::this_thread::sleep_for(delay_); }
    std::chrono::milliseconds delay_;
};

// Slows every file the program opens while it lives, by `delay` per call.
class SlowFilesWhileAlive {
  public:
    explicit SlowFilesWhileAlive(std::chrono::milliseconds delay) {
        SetFileOpenHook([delay](std::unique_ptr<RandomAccessFile> file) {
            return std::make_unique<SlowFile>(std::move(file), delay);
        });
    }
    ~SlowFilesWhileAlive() { SetFileOpenHook({}); }
    SlowFilesWhileAlive(const SlowFilesWhileAlive&) = delete;
    SlowFilesWhileAlive& operator=(const SlowFilesWhileAlive&) = delete;
};

}  // namespace quorvane::test
