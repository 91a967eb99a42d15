// The whole rename on Windows, through the command line's entry point, on archives in folders
// named beyond ASCII. A name that the ANSI code page holds works as typed, StormLib's opens
// included; the renamed archive keeps its other entries and carries a weak signature made anew,
// which StormLib verifies. A name the code page lacks is refused, and neither that archive nor
// the one that the system's nearest match would name is touched.
#include <windows.h>

#include <StormLib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "fileutil.h"
#include "bignumber.h"
#include "storm_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using test::Archive;
using test::Open;
using test::ReadEntry;

const char* const kEntry = "UI\\framedef\\globalstrings.fdf";
const char* const kOther = "Scripts\\main.j";

// Paths as the tests name them (UTF-8) and as the system does (UTF-16).
fs::path Native(const std::string& utf8) {
    std::wstring wide(utf8.size(), L'\0');
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                  wide.data(), static_cast<int>(wide.size()));
    wide.resize(static_cast<std::size_t>(n));
    return fs::path(wide);
}

std::string Bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A fresh folder below the system's temporary folder (its name is ASCII), removed with its
// contents.
class ScratchDir {
  public:
    ScratchDir() {
        std::random_device random;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            fs::path candidate =
                fs::temp_directory_path() / ("quorvane-rename-" + std::to_string(random()));
            if (fs::create_directory(candidate)) path_ = candidate.string();
        }
        if (path_.empty()) throw std::runtime_error("no scratch folder could be made");
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

  private:
    std::string path_;
};

std::string Definitions(const std::string& value) {
    return "\xEF\xBB\xBF// Interface strings\r\nStringList {\r\n    GAMENAME" +
           std::string(24, ' ') + "\"" + value + "\",\r\n}\r\n";
}

std::string OtherText() {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "call Line" + std::to_string(i) + "()\r\n";
    return text;
}

// A weak-signed archive at an ASCII path: the definitions entry and a bzip2-compressed one.
void MakeArchive(const std::string& path, const std::string& value) {
    EnsureBigNumberProvider();
    SFILE_CREATE_MPQ create{};
    create.cbSize = sizeof create;
    create.dwMpqVersion = MPQ_FORMAT_VERSION_1;
    create.dwStreamFlags = STREAM_PROVIDER_FLAT | BASE_PROVIDER_FILE;
    create.dwFileFlags1 = MPQ_FILE_DEFAULT_INTERNAL;
    create.dwFileFlags2 = MPQ_FILE_DEFAULT_INTERNAL;
    create.dwFileFlags3 = MPQ_FILE_DEFAULT_INTERNAL;
    create.dwAttrFlags = MPQ_ATTRIBUTE_CRC32 | MPQ_ATTRIBUTE_FILETIME | MPQ_ATTRIBUTE_MD5;
    create.dwSectorSize = 4096;
    create.dwMaxFileCount = 16;
    HANDLE handle = nullptr;
    ASSERT_TRUE(SFileCreateArchive2(path.c_str(), &create, &handle)) << GetLastError();
    Archive mpq(handle);
    const std::pair<std::string, DWORD> entries[] = {{Definitions(value), MPQ_COMPRESSION_ZLIB},
                                                     {OtherText(), MPQ_COMPRESSION_BZIP2}};
    const char* names[] = {kEntry, kOther};
    for (int i = 0; i < 2; ++i) {
        const std::string& data = entries[i].first;
        HANDLE file = nullptr;
        ASSERT_TRUE(SFileCreateFile(mpq.get(), names[i], 0, static_cast<DWORD>(data.size()), 0,
                                    MPQ_FILE_COMPRESS, &file))
            << GetLastError();
        const bool written = SFileWriteFile(file, data.data(), static_cast<DWORD>(data.size()),
                                            entries[i].second) != 0;
        ASSERT_TRUE(SFileFinishFile(file) && written) << GetLastError();
    }
    ASSERT_TRUE(SFileSignArchive(mpq.get(), SIGNATURE_TYPE_WEAK)) << GetLastError();
    ASSERT_TRUE(SFileCloseArchive(mpq.release())) << GetLastError();
}

// The system's text for an error code, without the line end and full stop it may end in.
std::string SystemText(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text(4 * n, '\0');
    text.resize(static_cast<std::size_t>(
        ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(),
                              static_cast<int>(text.size()), nullptr, nullptr)));
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() && (static_cast<unsigned char>(text.back()) <= ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

struct CliRun {
    int status;
    std::string out, err;
};

CliRun Cli(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"quorvane-cli"};
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    const int status = RunCli(static_cast<int>(argv.size()), argv.data(), out, err);
    return {status, out.str(), err.str()};
}

// Folder names that the code page in force holds, and names it lacks, each with the "decoy" that
// the system's nearest match would name instead (empty when that match is no valid name). Code
// page 936's near matches only change the case of a letter, which names the same folder.
struct CodePageFolders {
    std::vector<std::string> held;
    std::vector<std::pair<std::string, std::string>> lacked;
};

std::optional<CodePageFolders> FoldersFor(UINT codePage) {
    switch (codePage) {
        case 936:
            return CodePageFolders{{"游戏", "魔兽 存档 (1)"}, {{"ß", ""}}};
        case 1252:
            return CodePageFolders{{"Jeux été", "Straße"}, {{"ā", "a"}, {"游戏", ""}}};
        default:
            return std::nullopt;
    }
}

const std::string kNewName = "我的局域网游戏 (%s)";

TEST(WindowsRename, FoldersTheCodePageHoldsAreRenamedAsTyped) {
    auto folders = FoldersFor(::GetACP());
    if (!folders) GTEST_SKIP() << "no folder names known for code page " << ::GetACP();
    ScratchDir dir;
    for (const std::string& folder : folders->held) {
        SCOPED_TRACE(folder);
        const std::string archive = dir / folder + "\\War3Patch.MPQ";
        fs::create_directory(Native(dir / folder));
        MakeArchive(dir / "made.mpq", "旧的名字 (%s)");
        if (HasFatalFailure()) return;
        fs::rename(Native(dir / "made.mpq"), Native(archive));
        std::string oldSignature;
        {
            Archive mpq = Open(ToSystemPath(archive));
            ASSERT_TRUE(mpq) << GetLastError();
            oldSignature = ReadEntry(mpq.get(), "(signature)").value_or("");
        }

        CliRun set = Cli({"set", archive, kNewName});
        EXPECT_EQ(set.status, 0);
        EXPECT_EQ(set.out, "操作成功，建立游戏即可看到效果。\n");
        EXPECT_EQ(set.err, "");
        CliRun show = Cli({"show", archive});
        EXPECT_EQ(show.status, 0);
        EXPECT_EQ(show.out, kNewName + "\n");

        Archive mpq = Open(ToSystemPath(archive));
        ASSERT_TRUE(mpq) << GetLastError();
        EXPECT_EQ(ReadEntry(mpq.get(), kOther), OtherText());
        const std::string signature = ReadEntry(mpq.get(), "(signature)").value_or("");
        EXPECT_EQ(signature.size(), 72u);
        // StormLib takes a zeroed signature as valid: this one must be made anew.
        EXPECT_NE(signature.find_first_not_of('\0'), std::string::npos);
        EXPECT_NE(signature, oldSignature);
        EXPECT_EQ(SFileVerifyArchive(mpq.get()), static_cast<DWORD>(ERROR_WEAK_SIGNATURE_OK));
        mpq.reset();
        // Nothing was left beside the archive.
        std::vector<fs::path> left;
        for (const auto& e : fs::directory_iterator(Native(dir / folder))) left.push_back(e.path());
        EXPECT_EQ(left, std::vector<fs::path>{Native(archive)});
    }
}

TEST(WindowsRename, FoldersTheCodePageLacksAreRefusedAndNoArchiveIsTouched) {
    auto folders = FoldersFor(::GetACP());
    if (!folders) GTEST_SKIP() << "no folder names known for code page " << ::GetACP();
    ScratchDir dir;
    MakeArchive(dir / "made.mpq", "旧的名字 (%s)");
    if (HasFatalFailure()) return;
    const std::string original = Bytes(Native(dir / "made.mpq"));
    for (const auto& [folder, decoy] : folders->lacked) {
        SCOPED_TRACE(folder);
        const std::string archive = dir / folder + "\\War3Patch.MPQ";
        fs::create_directory(Native(dir / folder));
        fs::copy_file(Native(dir / "made.mpq"), Native(archive));
        if (!decoy.empty()) {
            fs::create_directory(Native(dir / decoy));
            fs::copy_file(Native(dir / "made.mpq"), Native(dir / decoy + "\\War3Patch.MPQ"));
        }
        for (const auto& args : {std::vector<std::string>{"set", archive, kNewName},
                                 std::vector<std::string>{"show", archive}}) {
            SCOPED_TRACE(args[0]);
            CliRun run = Cli(args);
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err.rfind("quorvane-cli: " + SystemText(ERROR_NO_UNICODE_TRANSLATION), 0),
                      0u)
                << run.err;
            EXPECT_EQ(Bytes(Native(archive)), original);
            if (!decoy.empty()) {
                EXPECT_EQ(Bytes(Native(dir / decoy + "\\War3Patch.MPQ")), original);
            }
        }
    }
}

}  // namespace
}  // namespace quorvane
