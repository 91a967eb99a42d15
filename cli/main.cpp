#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <optional>
#include <streambuf>
#else
#include <unistd.h>
#endif

#include "cli.h"
#include "heap.h"

#ifdef _WIN32

namespace {

// The command line's UTF-8 text, written to a console as the UTF-16 that the console shows
// whatever its code page (WriteConsoleW); the code page stays as the user set it. Text goes out
// at each line end and flush, whole characters only: the bytes of a character cut by the
// buffer wait for the rest.
class ConsoleBuffer : public std::streambuf {
  public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) {}
    ~ConsoleBuffer() override { sync(); }

  protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        pending_ += traits_type::to_char_type(c);
        if (c == '\n' || pending_.size() >= kLimit) sync();
        return c;
    }

    std::streamsize xsputn(const char* text, std::streamsize n) override {
        pending_.append(text, static_cast<std::size_t>(n));
        if (pending_.find('\n') != std::string::npos || pending_.size() >= kLimit) sync();
        return n;
    }

    int sync() override {
        const std::size_t whole = WholeCharacters();
        if (whole == 0) return 0;
        std::wstring wide(whole, L'\0');
        const int n = MultiByteToWideChar(CP_UTF8, 0, pending_.data(), static_cast<int>(whole),
                                          wide.data(), static_cast<int>(wide.size()));
        pending_.erase(0, whole);
        for (int done = 0; done < n;) {
            DWORD written = 0;
            if (!WriteConsoleW(console_, wide.data() + done, static_cast<DWORD>(n - done), &written,
                               nullptr) ||
                written == 0) {
                return -1;
            }
            done += static_cast<int>(written);
        }
        return 0;
    }

  private:
    static constexpr std::size_t kLimit = 4096;

    // The length of the pending bytes without a character that the last bytes only begin.
    std::size_t WholeCharacters() const {
        const std::size_t size = pending_.size();
        for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
            const auto byte = static_cast<unsigned char>(pending_[size - back]);
            if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
            const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            return length > back ? size - back : size;
        }
        return size;
    }

    HANDLE console_;
    std::string pending_;
};

// While it lives, `stream` writes to the console when its standard handle is one; a
// redirected handle keeps the C runtime's UTF-8 bytes.
class ConsoleStream {
  public:
    ConsoleStream(DWORD handle, std::ostream& stream) : stream_(stream) {
        const HANDLE console = GetStdHandle(handle);
        DWORD mode = 0;
        if (console == nullptr || console == INVALID_HANDLE_VALUE ||
            !GetConsoleMode(console, &mode)) {
            return;
        }
        buffer_.emplace(console);
        previous_ = stream_.rdbuf(&*buffer_);
    }
    ~ConsoleStream() {
        if (!buffer_) return;
        stream_.flush();
        stream_.rdbuf(previous_);
    }
    ConsoleStream(const ConsoleStream&) = delete;
    ConsoleStream& operator=(const ConsoleStream&) = delete;

  private:
    std::ostream& stream_;
    std::optional<ConsoleBuffer> buffer_;
    std::streambuf* previous_ = nullptr;
};

std::vector<std::string> Utf8Arguments() {
    int wargc = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
    std::vector<std::string> args;
    for (int i = 0; wargv != nullptr && i < wargc; ++i) {
        int n = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string s(n > 0 ? n - 1 : 0, '\0');
        if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, s.data(), n, nullptr, nullptr);
        args.push_back(s);
    }
    LocalFree(wargv);
    return args;
}

}  // namespace

#endif

int main(int argc, char** argv) {
    quorvane::PrepareHeapForBursts();
    quorvane::InstallInterruptHandlers();
#ifdef _WIN32
    // The operation takes UTF-8 text: take the arguments in UTF-16 from the system rather than
    // in the ANSI code page.
    const std::vector<std::string> args = Utf8Arguments();
    std::vector<const char*> utf8;
    for (const std::string& a : args) utf8.push_back(a.c_str());
    const ConsoleStream out(STD_OUTPUT_HANDLE, std::cout);
    const ConsoleStream err(STD_ERROR_HANDLE, std::cerr);
    const bool terminal = _isatty(_fileno(stderr)) != 0;
    (void)argc;
    (void)argv;
    return quorvane::RunCli(static_cast<int>(utf8.size()), utf8.data(), std::cout, std::cerr,
                            terminal);
#else
    return quorvane::RunCli(argc, argv, std::cout, std::cerr, ::isatty(STDERR_FILENO) != 0);
#endif
}
