#pragma once

// The archive layer's failures, all of them. Each read call of the library that fails raises an
// exception of its own class with a fixed message; the structural checks raise kinds of them
// that say why; the update calls raise one class each. A refusal keeps its reason apart from
// its message (Refused), so that it can be raised again under another call's beginning.

#include <string>
#include <utility>

#include "exception.h"

namespace quorvane {

// What a refusal carries besides its message: why, as the message ends after its fixed
// beginning.
class Refused {
  public:
    const std::string& Reason() const noexcept { return reason_; }

  protected:
    explicit Refused(std::string reason) : reason_(std::move(reason)) {}

  private:
    std::string reason_;
};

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
class ECheckArchive : public ESFileOpenArchive, public Refused {
  public:
    explicit ECheckArchive(const std::string& reason);
};

// The archive must not be changed: "Error opening archive for update: " followed by the reason.
class ECheckArchiveForUpdate : public Exception, public Refused {
  public:
    explicit ECheckArchiveForUpdate(const std::string& reason);
};

// The entry must not be read: "Error opening file: " followed by the name, ": " and the reason.
class ECheckArchiveFile : public ESFileOpenFileEx, public Refused {
  public:
    ECheckArchiveFile(const std::string& name, const std::string& reason);
    const std::string& Name() const noexcept { return name_; }

  private:
    std::string name_;
};

// Why an archive path is refused that StormLib would cut, which would open another file.
inline constexpr char PathTooLongReason[] = "the path is too long";

// Why an archive that the update checks or StormLib take for damaged or protected is not changed.
inline constexpr char DamagedArchiveReason[] =
    "the archive is damaged or protected and cannot be changed";

// How the update calls' failures begin their messages: each call's own words, then, after
// ": ", what failed (WithDetail).
inline constexpr char OpenForUpdateError[] = "Error opening archive for update";
inline constexpr char DeleteFileError[] = "Error deleting file";
inline constexpr char AddFileError[] = "Error adding file";
inline constexpr char CompactArchiveError[] = "Error compacting archive";
inline constexpr char WriteArchiveError[] = "Error writing archive";
inline constexpr char VerifyArchiveError[] = "Error verifying archive";

// `error`, ": " and `detail`.
std::string WithDetail(const char* error, const std::string& detail);

// The update calls' failures (update.h), each with the message it is given.
class EMpqOpenArchiveForUpdate : public Exception {
  public:
    using Exception::Exception;
    // "Error opening archive for update: " followed by the reason.
    static EMpqOpenArchiveForUpdate Because(const std::string& reason);
};
// The archive changed since the read that an update's changes were made from (another program
// wrote it meanwhile): "Error opening archive for update: another program changed it since it
// was read".
class EArchiveChanged : public EMpqOpenArchiveForUpdate {
  public:
    EArchiveChanged();
};
class EMpqDeleteFile : public Exception {
  public:
    using Exception::Exception;
};
class EMpqAddFileToArchive : public Exception {
  public:
    using Exception::Exception;
};
class EMpqCloseUpdatedArchive : public Exception {
  public:
    using Exception::Exception;
};

}  // namespace quorvane
