#pragma once

// The window's sizes at the screen's DPI. The form is designed at 96 DPI; at another DPI every
// size, place and font height is scaled by DPI/96, rounded as MulDiv rounds, as a scaled
// designed form is.

#include <windows.h>

namespace quorvane::win {

constexpr int kDesignDpi = 96;

// The DPI of the system (what a new window starts at).
int SystemDpi();

// The DPI of the monitor `window` is on, where the system tells it per window; else the
// system's.
int WindowDpi(HWND window);

// A designed size or place at `dpi`.
int ScaleToDpi(int designed, int dpi);

// The outer size of a window of that style whose client area is `width` x `height` at `dpi`.
SIZE OuterSize(int width, int height, DWORD style, DWORD exStyle, int dpi);

}  // namespace quorvane::win
