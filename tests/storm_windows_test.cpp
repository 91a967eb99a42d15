// StormLib as the Windows programs link it: built against maintained zlib, bzip2, libtomcrypt
// and libtommath in place of the copies it bundles. The bundled libtommath keeps its digits in
// `unsigned long`, 32 bits on 64-bit Windows, and RSA then fails there; StormLib writes a
// zeroed weak signature when signing fails, and takes a zeroed one as valid. So an archive's
// signature is checked against the one Debian's StormLib writes on Linux for the same bytes, as
// well as by StormLib's own verification.
#include <StormLib.h>
#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bignumber.h"
#include "storm_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using test::Archive;
using test::Open;
using test::ReadEntry;

// A fresh folder below the system's temporary folder, removed with its contents.
class ScratchDir {
  public:
    ScratchDir() {
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::path candidate =
                fs::temp_directory_path() / ("quorvane-storm-" + std::to_string(random()));
            if (fs::create_directory(candidate)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("no scratch folder could be made");
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string File(const std::string& name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

const char* const kEntryName = "UI\\framedef\\globalstrings.fdf";

std::string EntryText() {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "GAMENAME line " + std::to_string(i) + "\r\n";
    return text;
}

// A weak-signed archive whose bytes depend on nothing but StormLib's layout: one entry and the
// listfile, both stored as they are, no attributes (they hold times).
void MakeSignedArchive(const std::string& path) {
    EnsureBigNumberProvider();
    SFILE_CREATE_MPQ create{};
    create.cbSize = sizeof create;
    create.dwMpqVersion = MPQ_FORMAT_VERSION_1;
    create.dwStreamFlags = STREAM_PROVIDER_FLAT | BASE_PROVIDER_FILE;
    create.dwFileFlags1 = MPQ_FILE_EXISTS;
    create.dwFileFlags2 = 0;
    create.dwFileFlags3 = MPQ_FILE_DEFAULT_INTERNAL;
    create.dwSectorSize = 4096;
    create.dwMaxFileCount = 4;
    HANDLE handle = nullptr;
    ASSERT_TRUE(SFileCreateArchive2(path.c_str(), &create, &handle)) << GetLastError();
    Archive mpq(handle);
    const std::string text = EntryText();
    HANDLE file = nullptr;
    ASSERT_TRUE(SFileCreateFile(mpq.get(), kEntryName, 0, static_cast<DWORD>(text.size()), 0,
                                MPQ_FILE_EXISTS, &file))
        << GetLastError();
    const bool written = SFileWriteFile(file, text.data(), static_cast<DWORD>(text.size()), 0) != 0;
    ASSERT_TRUE(SFileFinishFile(file) && written) << GetLastError();
    ASSERT_TRUE(SFileSignArchive(mpq.get(), SIGNATURE_TYPE_WEAK)) << GetLastError();
    ASSERT_TRUE(SFileCloseArchive(mpq.release())) << GetLastError();
}

std::string Hex(const std::string& bytes) {
    std::string hex;
    char digits[3];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        hex += digits;
    }
    return hex;
}

// The "(signature)" entry that Debian's StormLib 9.22 (libstorm-dev, on Linux) writes for the
// archive of MakeSignedArchive: 8 zero bytes, then the RSA signature of its MD5.
const char* const kReferenceSignature =
    "0000000000000000"
    "c61b1d8819269598ccfa68868a65d0a51a40324dd45e9d8c44a9eabd3070a7dd"
    "fbd288bfcf1678735282a9fb94a68ff218d1d550a325daedc5609b6a3e93601e";

TEST(StormWeakSignature, IsTheOneDebiansStormLibWritesAndVerifies) {
    ScratchDir dir;
    const std::string path = dir.File("signed.mpq");
    MakeSignedArchive(path);
    if (HasFatalFailure()) return;
    Archive mpq = Open(path);
    ASSERT_TRUE(mpq) << GetLastError();
    EXPECT_EQ(ReadEntry(mpq.get(), kEntryName), EntryText());
    EXPECT_EQ(Hex(ReadEntry(mpq.get(), "(signature)").value_or("")), kReferenceSignature);
    EXPECT_EQ(SFileVerifyArchive(mpq.get()), static_cast<DWORD>(ERROR_WEAK_SIGNATURE_OK));
}

TEST(StormWeakSignature, FailsOnAChangedByte) {
    ScratchDir dir;
    const std::string path = dir.File("changed.mpq");
    MakeSignedArchive(path);
    if (HasFatalFailure()) return;
    {
        // The entry's text starts right after the 32-byte header.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(32 + 3);
        file.put('X');
        ASSERT_TRUE(file.good());
    }
    Archive mpq = Open(path);
    ASSERT_TRUE(mpq) << GetLastError();
    EXPECT_NE(ReadEntry(mpq.get(), kEntryName), EntryText());
    EXPECT_EQ(SFileVerifyArchive(mpq.get()), static_cast<DWORD>(ERROR_WEAK_SIGNATURE_ERROR));
}

// The program holds one zlib and one bzip2, the maintained ones, which StormLib's compression
// calls too: a bundled copy linked in would report its own, older version.
TEST(StormLibraries, AreTheMaintainedZlibAndBzip2) {
    EXPECT_STREQ(zlibVersion(), ZLIB_VERSION);
    EXPECT_GE(ZLIB_VERNUM, 0x12d0) << "zlib " << ZLIB_VERSION << " is older than 1.2.13";
    EXPECT_EQ(std::string(BZ2_bzlibVersion()).rfind("1.0.8", 0), 0u) << BZ2_bzlibVersion();
}

}  // namespace
}  // namespace quorvane
