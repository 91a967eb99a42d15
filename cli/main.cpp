#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "cli.h"

int main(int argc, char** argv) {
    quorvane::InstallInterruptHandlers();
#ifdef _WIN32
    // The operation takes UTF-8 text: take the arguments in UTF-16 from the system rather than
    // in the ANSI code page, and write UTF-8 to the console.
    SetConsoleOutputCP(CP_UTF8);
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
    std::vector<const char*> utf8;
    for (const std::string& a : args) utf8.push_back(a.c_str());
    const bool terminal = _isatty(_fileno(stderr)) != 0;
    (void)argc;
    (void)argv;
    return quorvane::RunCli(static_cast<int>(utf8.size()), utf8.data(), std::cout, std::cerr,
                            terminal);
#else
    return quorvane::RunCli(argc, argv, std::cout, std::cerr, ::isatty(STDERR_FILENO) != 0);
#endif
}
