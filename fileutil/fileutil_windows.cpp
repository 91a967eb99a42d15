// The file utilities on Windows, over the system's ANSI calls.
#ifdef _WIN32
#error "The Windows file utilities are not written yet."
#endif  // _WIN32
