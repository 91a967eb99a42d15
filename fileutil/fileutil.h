#pragma once

// Whole-file reading and writing, a usable temporary folder, unique temporary files, and paths.
// Random access to one open file, and files that replace others, are in fileio.h.
//
// Paths are UTF-8 text. On Windows they are handed to the system's ANSI calls, converted to the
// ANSI code page; a path that the code page cannot represent is an error, never another file:
// the routines that open or create a file raise their EFOpenError or EFCreateError with the
// system's text for it, the others a plain Exception with that text.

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

// True when a regular file exists at path: a folder, a FIFO, a socket or a device does not
// count. On Windows a path that the ANSI code page
// cannot represent raises Exception with the system's text for it rather than answer for a
// file of another name.
bool FileExists(const std::string& path);

// True when a folder exists at path; raises as FileExists does.
bool DirectoryExists(const std::string& path);

// The system's message for an error code (at most 255 characters, insert markers left as they
// stand), without trailing control characters, spaces and full stops; empty when the code has
// no message. Elsewhere the codes are errno values.
std::string SystemErrorText(unsigned long code);

// The text without its trailing control characters, spaces and full stops (ASCII ones; a
// full-width full stop stays).
std::string TrimSystemText(std::string text);

// The last error code of the calling thread (GetLastError, elsewhere errno).
unsigned long LastErrorCode();

// The I/O error code that EInOutError carries for a system error code, so that the failures
// that have a platform text read as it: file not found 2, invalid filename 3, too many open
// files 4, access denied 5, end of file 100, disk full 101. Other codes stay as they are, except
// EIO, whose number would read as access denied: it becomes 1117, the Windows code of an I/O
// device error.
int InOutErrorCode(unsigned long systemCode);

// Raises the EInOutError of a failed system call on a file: the I/O error code that
// InOutErrorCode gives for `systemCode`, and `path` made absolute.
[[noreturn]] void ThrowInOutError(unsigned long systemCode, const std::string& path);

// The path as the system's narrow calls take it: on Windows converted to the ANSI code page,
// elsewhere unchanged. Code that hands a path to a library's narrow calls goes through this.
// Raises Exception with the system's text for the failure when the code page cannot represent
// every character of the path (it never hands out a near match that would name another file).
std::string ToSystemPath(const std::string& path);

// A path or text that the system's narrow calls gave back (on Windows in the ANSI code page), as
// UTF-8.
std::string FromSystemPath(const std::string& systemPath);

// The path made absolute against the current folder.
std::string AbsolutePath(const std::string& path);

// The path of the file that `path` names, with every symbolic link followed, made absolute.
// Where there is no such link it is AbsolutePath(path).
std::string ResolveLinks(const std::string& path);

// The folder part of a path ("." when it has none; a root keeps its separator, "/" or "C:\")
// and the name part. On Windows both separators count, and so does a drive's colon.
std::string DirectoryOf(const std::string& path);
std::string FileNameOf(const std::string& path);

// The drive of a path: its "C:" part, or the "\\server\share" part of a network path, or nothing.
// POSIX paths have no drive: there it is always nothing, and a folder at the drive's root is
// one at the root of the file system.
std::string DriveOf(const std::string& path);

// Gives `path` the permission bits of `model`. Windows has no such bits: there the attributes
// hidden, system, archive and not-indexed are copied, and the read-only attribute is not: a
// read-only copy could not be flushed, nor removed when its replacement fails. Raises
// EInOutError.
void CopyFileMode(const std::string& model, const std::string& path);

}  // namespace quorvane
