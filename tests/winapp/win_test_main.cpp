// The main of every Win32 window test: the application object of the program, titled as the
// program titles it, lives for the whole run.

#include <windows.h>

#include <gtest/gtest.h>

#include "application.h"
#include "form.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests (at build time, maybe without a display) makes no window.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    quorvane::win::TApplication application(GetModuleHandleW(nullptr));
    application.SetTitle(quorvane::form::ApplicationTitle);
    return RUN_ALL_TESTS();
}
