#pragma once

// The system's handles that the window holds, each released by the one object that owns it:
// GDI objects, icons, hooks, kernel objects and device contexts.

#include <windows.h>

#include <memory>
#include <type_traits>

namespace quorvane::win {

struct GdiObjectDeleter {
    void operator()(void* object) const noexcept {
        if (object != nullptr) DeleteObject(static_cast<HGDIOBJ>(object));
    }
};
using FontHandle = std::unique_ptr<std::remove_pointer_t<HFONT>, GdiObjectDeleter>;
using BrushHandle = std::unique_ptr<std::remove_pointer_t<HBRUSH>, GdiObjectDeleter>;
using BitmapHandle = std::unique_ptr<std::remove_pointer_t<HBITMAP>, GdiObjectDeleter>;

struct IconDeleter {
    void operator()(HICON icon) const noexcept {
        if (icon != nullptr) DestroyIcon(icon);
    }
};
using IconHandle = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;

struct HookDeleter {
    void operator()(HHOOK hook) const noexcept {
        if (hook != nullptr) UnhookWindowsHookEx(hook);
    }
};
using HookHandle = std::unique_ptr<std::remove_pointer_t<HHOOK>, HookDeleter>;

struct KernelHandleDeleter {
    void operator()(HANDLE handle) const noexcept {
        if (handle != nullptr) CloseHandle(handle);
    }
};
using KernelHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, KernelHandleDeleter>;

// A window's device context (the screen's for a null window), with one font selected into it
// while it lives when one is given.
class WindowDc {
  public:
    explicit WindowDc(HWND window, HFONT font = nullptr)
        : window_(window),
          dc_(GetDC(window)),
          old_(font != nullptr ? SelectObject(dc_, font) : nullptr) {}
    ~WindowDc() {
        if (old_ != nullptr) SelectObject(dc_, old_);
        if (dc_ != nullptr) ReleaseDC(window_, dc_);
    }
    WindowDc(const WindowDc&) = delete;
    WindowDc& operator=(const WindowDc&) = delete;

    HDC get() const { return dc_; }

  private:
    HWND window_;
    HDC dc_;
    HGDIOBJ old_;
};

}  // namespace quorvane::win
