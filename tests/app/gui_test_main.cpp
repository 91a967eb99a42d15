// The main of every window test: the platform is chosen before the application object exists,
// because gtest_discover_tests runs the binary at build time without the tests' environment.

#include <QByteArray>
#include <QtGlobal>

#include <gtest/gtest.h>

#include "application.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleTest(&argc, argv);
    TApplication application(argc, argv);
    application.SetTitle(QStringLiteral("Quorvane"));
    return RUN_ALL_TESTS();
}
