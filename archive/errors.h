#pragma once

// The archive layer's failures. Each read call of the library that fails raises an exception of
// its own class with a fixed message; the structural checks raise kinds of them that say why.

#include <string>

#include "exception.h"

namespace quorvane {

// SFileOpenArchive failed: "Error opening archive".
class ESFileOpenArchive : public Exception {
  public:
    ESFileOpenArchive();

  protected:
    // For refusals that say why: the message begins with "Error opening archive".
    explicit ESFileOpenArchive(const std::string& message);
};

// SFileOpenFileEx failed: "Error opening file: " followed by the entry name as passed.
class ESFileOpenFileEx : public Exception {
  public:
    explicit ESFileOpenFileEx(const std::string& name);
};

// SFileCloseFile failed: "Error closing file handle".
class ESFileCloseFile : public Exception {
  public:
    ESFileCloseFile();
};

// SFileReadFile failed, delivered fewer bytes than asked, or delivered bytes that are not the
// entry's: "Error reading file".
class ESFileReadFile : public Exception {
  public:
    ESFileReadFile();
};

// The archive must not be read: "Error opening archive: " followed by the reason.
class ECheckArchive : public ESFileOpenArchive {
  public:
    explicit ECheckArchive(const std::string& reason);
};

// The archive must not be changed: "Error opening archive for update: " followed by the reason.
class ECheckArchiveForUpdate : public Exception {
  public:
    explicit ECheckArchiveForUpdate(const std::string& reason);
};

// The entry must not be read: "Error opening file: " followed by the name, ": " and the reason.
class ECheckArchiveFile : public ESFileOpenFileEx {
  public:
    ECheckArchiveFile(const std::string& name, const std::string& reason);
};

}  // namespace quorvane
