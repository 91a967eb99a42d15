#pragma once

// What the file utilities' own sources share, and nothing outside fileutil/ includes: the
// owners of the system's open files, the one way to move bytes to and from them, and the texts
// of failed opens.

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace quorvane {

// "<lead>"<absolute path>". <system text for code>", as a failed open or creation reads.
std::string QuotedReason(const std::string& lead, const std::string& path, unsigned long code);

// Whether `c` separates the parts of a path: "/", and on Windows "\" too.
bool IsSeparator(char c);

#ifdef _WIN32

// Owns one file handle and closes it on every path.
class Handle {
  public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) noexcept : handle_(handle) {}
    ~Handle() { Close(); }
    Handle(Handle&& other) noexcept : handle_(other.handle_) {
        other.handle_ = INVALID_HANDLE_VALUE;
    }
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            Close();
            handle_ = other.handle_;
            other.handle_ = INVALID_HANDLE_VALUE;
        }
        return *this;
    }
    HANDLE get() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    // Closes now and reports whether the close succeeded; GetLastError holds the reason otherwise.
    bool Close() noexcept {
        HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle == INVALID_HANDLE_VALUE || handle == nullptr || ::CloseHandle(handle) != 0;
    }

  private:
    HANDLE handle_;
};

// The UTF-8 text in UTF-16, the system's own form of names.
std::wstring Utf8ToWide(const std::string& text);

// The UTF-8 path in the ANSI code page; false (with GetLastError set) when it has no exact form.
bool ToAnsi(const std::string& path, std::string& ansi);

// The UTF-8 path in the ANSI code page; raises Exception with the system's text when it has no
// exact form there.
std::string AnsiOrThrow(const std::string& path);

using SystemFile = HANDLE;

#else

// Owns one file descriptor and closes it on every path.
class Fd {
  public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Closes now and reports whether the close succeeded; errno holds the reason otherwise.
    bool Close() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

using SystemFile = int;

#endif

// Reads exactly `count` bytes from `offset` of the open file named `path`; raises EInOutError
// naming it, "Read beyond end of file" when the file ends first.
void ReadExactlyAt(SystemFile file, std::uint64_t offset, void* buffer, std::size_t count,
                   const std::string& path);

// Writes all `count` bytes at `offset` of the open file named `path`; raises EInOutError naming
// it, "Disk full" when the system takes none of them.
void WriteAllAt(SystemFile file, std::uint64_t offset, const void* data, std::size_t count,
                const std::string& path);

}  // namespace quorvane
