// The archive layer's failures and their messages (errors.h).

#include "errors.h"

namespace quorvane {

ESFileOpenArchive::ESFileOpenArchive() : Exception("Error opening archive") {}
ESFileOpenArchive::ESFileOpenArchive(const std::string& message) : Exception(message) {}
ESFileOpenFileEx::ESFileOpenFileEx(const std::string& name)
    : Exception("Error opening file: " + name) {}
ESFileCloseFile::ESFileCloseFile() : Exception("Error closing file handle") {}
ESFileReadFile::ESFileReadFile() : Exception("Error reading file") {}

ECheckArchive::ECheckArchive(const std::string& reason)
    : ESFileOpenArchive("Error opening archive: " + reason), Refused(reason) {}
// Reads the same as EMpqOpenArchiveForUpdate::Because for one reason, yet a handler for either
// class does not catch the other.
ECheckArchiveForUpdate::ECheckArchiveForUpdate(const std::string& reason)
    : Exception(WithDetail(OpenForUpdateError, reason)), Refused(reason) {}
// The base puts its own beginning first, so "a.txt" and "bad" give "Error opening file: a.txt:
// bad".
ECheckArchiveFile::ECheckArchiveFile(const std::string& name, const std::string& reason)
    : ESFileOpenFileEx(name + ": " + reason), Refused(reason), name_(name) {}

// Only builds the exception; the caller has to throw it.
EMpqOpenArchiveForUpdate EMpqOpenArchiveForUpdate::Because(const std::string& reason) {
    return EMpqOpenArchiveForUpdate(WithDetail(OpenForUpdateError, reason));
}

EArchiveChanged::EArchiveChanged()
    : EMpqOpenArchiveForUpdate(
          WithDetail(OpenForUpdateError, "another program changed it since it was read")) {}

std::string WithDetail(const char* error, const std::string& detail) {
    return std::string(error) + ": " + detail;
}

}  // namespace quorvane
