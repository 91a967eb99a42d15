/*
 * Finds the DPI and turns designed sizes into real ones. The newer system calls are looked up by
 * name at run time, so the program also starts where they are missing, and each function that
 * wants one has an older route to fall back on.
 */
#include "dpi.h"

#include "handles.h"

namespace quorvane::win {

namespace {

// The per-monitor calls exist from Windows 10 1607 on; older systems have the system DPI only.
template <typename Function>
Function UserCall(const char* name) {
    HMODULE user = GetModuleHandleW(L"user32.dll");
    return user == nullptr
               ? nullptr
               : reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(user, name)));
}

}  // namespace

int SystemDpi() {
    using GetDpiForSystemCall = UINT(WINAPI*)();
    // Looked up once, on the first call; a null result is kept as well.
    static const auto getDpiForSystem = UserCall<GetDpiForSystemCall>("GetDpiForSystem");
    if (getDpiForSystem != nullptr) return static_cast<int>(getDpiForSystem());
    const int dpi = GetDeviceCaps(WindowDc(nullptr).get(), LOGPIXELSY);
    return dpi > 0 ? dpi : kDesignDpi;
}

int WindowDpi(HWND window) {
    using GetDpiForWindowCall = UINT(WINAPI*)(HWND);
    static const auto getDpiForWindow = UserCall<GetDpiForWindowCall>("GetDpiForWindow");
    if (getDpiForWindow != nullptr) {
        // Zero means the handle was not a valid window.
        if (const UINT dpi = getDpiForWindow(window); dpi != 0) return static_cast<int>(dpi);
    }
    return SystemDpi();
}

// At 120 DPI a size of 13 gives 16.25, so 16, and 10 gives 12.5, so 13.
int ScaleToDpi(int designed, int dpi) { return MulDiv(designed, dpi, kDesignDpi); }

SIZE OuterSize(int width, int height, DWORD style, DWORD exStyle, int dpi) {
    using AdjustForDpiCall = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
    static const auto adjustForDpi = UserCall<AdjustForDpiCall>("AdjustWindowRectExForDpi");
    RECT outer = {0, 0, width, height};
    if (adjustForDpi == nullptr ||
        !adjustForDpi(&outer, style, FALSE, exStyle, static_cast<UINT>(dpi))) {
        // Starts again from the client size, then uses frame metrics that ignore `dpi`;
        // TForm::ApplyDpi corrects a client area that comes out different.
        outer = {0, 0, width, height};
        AdjustWindowRectEx(&outer, style, FALSE, exStyle);
    }
    // The frame pushes left and top below zero, so the size is a difference: -3 to 303 is 306
    // wide.
    return {outer.right - outer.left, outer.bottom - outer.top};
}

}  // namespace quorvane::win
