#pragma once

#include "resources.h"
#include "sandbox.h"

#include <QApplication>
#include <QTest>

// main() of a widget test outside the sandbox (QT_QPA_PLATFORM=offscreen
// comes from zarn_add_test), with the compiled-in resources.
#define ZARN_WIDGET_TEST_MAIN(TestObject)                   \
    int main(int argc, char **argv)                         \
    {                                                       \
        QApplication app(argc, argv);                       \
        zarn::initResources();                              \
        TestObject tc;                                      \
        QTEST_SET_MAIN_SOURCE_PATH                          \
        return QTest::qExec(&tc, argc, argv);               \
    }

// The same inside the sandbox (see docs/TESTING.md).
#define ZARN_SANDBOX_WIDGET_TEST_MAIN(TestObject)           \
    int main(int argc, char **argv)                         \
    {                                                       \
        zarn::test::enterSandbox(argc, argv);               \
        QApplication app(argc, argv);                       \
        zarn::initResources();                              \
        zarn::test::Sandbox::instance();                    \
        TestObject tc;                                      \
        QTEST_SET_MAIN_SOURCE_PATH                          \
        return QTest::qExec(&tc, argc, argv);               \
    }
