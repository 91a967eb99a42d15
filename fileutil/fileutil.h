#pragma once

// Whole-file reading and writing, a usable temporary folder, unique temporary files, and the
// few durable-file steps that an all-or-nothing update needs.
//
// Paths are UTF-8 text. On Windows they are handed to the system's ANSI calls, converted to the
// ANSI code page; a path that the code page cannot represent is an error, never another file.

#include <cstdint>
#include <string>

#include "exception.h"

namespace quorvane {

// A counted sequence of bytes; it may hold any byte value, NUL included.
using ByteString = std::string;

// The file's bytes. Raises EFOpenError when it cannot be opened, EInOutError when it cannot be
// read in full.
ByteString ReadFileToString(const std::string& path);

// Creates the file, or cuts an existing one to length 0, and writes all the bytes. Raises
// EFCreateError when it cannot be created, EInOutError when the bytes cannot all be written.
void WriteStringToFile(const std::string& path, const ByteString& bytes);

// The Windows directory. Elsewhere its stand-in: the folder named by the WINDIR environment
// variable, else "/var/tmp". Raises Exception with the system's error text when empty.
std::string GetWindowsDir();

// A folder for temporary files that exists: the system's temporary path (elsewhere TMPDIR, else
// "/tmp"), else the Windows directory's "TEMP", else "TEMP" and then "TMP" at the root of that
// directory's drive; each is created when missing. Raises Exception with the system's text for
// the last failed creation when none can be had.
std::string GetTempDir();

// Creates a new, empty, uniquely named file in GetTempDir() whose name begins with "V" and ends
// in the system's temporary-file extension, and returns its full path.
std::string MakeTempFileName();

// Deletes the file at path when there is one (a folder does not count). Raises EInOutError when
// the deletion fails.
void DeleteFileIfExists(const std::string& path);

// True when a file (not a folder) exists at path.
bool FileExists(const std::string& path);

// True when a folder exists at path.
bool DirectoryExists(const std::string& path);

// The system's message for an error code, without trailing control characters, spaces and full
// stops; empty when the code has no message. Elsewhere the codes are errno values.
std::string SystemErrorText(unsigned long code);

// The last error code of the calling thread (GetLastError, elsewhere errno).
unsigned long LastErrorCode();

// The path made absolute against the current folder.
std::string AbsolutePath(const std::string& path);

// --- Durable replacement ---------------------------------------------------------------------

// The path of the file that `path` names, with every symbolic link followed, made absolute.
// Where there is no such link it is AbsolutePath(path).
std::string ResolveLinks(const std::string& path);

// The folder part of a path ("." when it has none) and the name part.
std::string DirectoryOf(const std::string& path);
std::string FileNameOf(const std::string& path);

// Creates `path` as a new file, failing when anything exists there already. Raises
// EFCreateError.
void CreateNewFile(const std::string& path);

// Replaces the contents of the existing file `destination` by those of `source`, copying in
// chunks of a fixed size, and flushes `destination` to disk. Raises EFOpenError, EFCreateError or
// EInOutError ("Disk full" when space runs out).
void CopyFileContents(const std::string& source, const std::string& destination);

// Flushes the file's contents to disk. Raises EInOutError.
void FlushFileToDisk(const std::string& path);

// Gives `path` the permission bits of `model`. Raises EInOutError.
void CopyFileMode(const std::string& model, const std::string& path);

// Renames `source` over `target` in one atomic step, then flushes the folder so that the new
// name survives a crash. Raises EInOutError; on failure `target` is as it was.
void ReplaceFile(const std::string& source, const std::string& target);

// The size of the file in bytes. Raises EFOpenError.
std::uint64_t FileSizeOf(const std::string& path);

}  // namespace quorvane
