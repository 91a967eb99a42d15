#pragma once

#include <stdexcept>
#include <string>

namespace quorvane {

// The base of every failure the system raises. It carries the message the user is shown, as
// UTF-8 text.
class Exception : public std::runtime_error {
  public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

// A file could not be opened for reading.
class EFOpenError : public Exception {
  public:
    using Exception::Exception;
};

// A file could not be created or cut to length 0 for writing.
class EFCreateError : public Exception {
  public:
    using Exception::Exception;
};

// An input/output operation failed; the message is the platform's text for the I/O error code,
// followed by the file it concerns when one is given: `Disk full: "/home/me/War3Patch.MPQ"`.
class EInOutError : public Exception {
  public:
    explicit EInOutError(int code, const std::string& path = {});
    int ErrorCode() const { return code_; }

  private:
    int code_;
};

// The platform's text for an I/O error code: "File not found" (2), "Invalid filename" (3),
// "Too many open files" (4), "File access denied" (5), "Read beyond end of file" (100),
// "Disk full" (101), "Invalid numeric input" (106), otherwise "I/O error N".
std::string InOutErrorText(int code);

}  // namespace quorvane
