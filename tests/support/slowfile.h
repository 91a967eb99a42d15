#pragma once

// A file whose every call takes at least a given time, as on a slow disk or a network share:
// set over a whole rename with SetFileOpenHook (fileio.h), it shows whether a window stays
// responsive wherever the work spends its time.

#include <atomic>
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

// Counts the calls that SlowFile slows, of every file the program opens while it lives: how many
// a piece of work makes, so that a test can spread a time over them whatever their number.
class FileCallsWhileAlive {
  public:
    FileCallsWhileAlive() {
        SetFileOpenHook([count = count_](std::unique_ptr<RandomAccessFile> file) {
            return std::make_unique<Counting>(std::move(file), count);
        });
    }
    ~FileCallsWhileAlive() { SetFileOpenHook({}); }
    FileCallsWhileAlive(const FileCallsWhileAlive&) = delete;
    FileCallsWhileAlive& operator=(const FileCallsWhileAlive&) = delete;
    int Count() const { return count_->load(); }

  private:
    class Counting : public PassThroughFile {
      public:
        Counting(std::unique_ptr<RandomAccessFile> inner, std::shared_ptr<std::atomic<int>> count)
            : PassThroughFile(std::move(inner)), count_(std::move(count)) {}
        void ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override {
            ++*count_;
            PassThroughFile::ReadAt(offset, buffer, count);
        }
        void WriteAt(std::uint64_t offset, const void* data, std::size_t count) override {
            ++*count_;
            PassThroughFile::WriteAt(offset, data, count);
        }
        void Flush() override {
            ++*count_;
            PassThroughFile::Flush();
        }
        void Truncate(std::uint64_t size) override {
            ++*count_;
            PassThroughFile::Truncate(size);
        }

      private:
        std::shared_ptr<std::atomic<int>> count_;
    };
    std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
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
