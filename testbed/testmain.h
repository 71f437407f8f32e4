#pragma once

#include "sandbox.h"

#include <QCoreApplication>
#include <QTest>

// main() of a test that runs inside the sandbox (see docs/TESTING.md).
#define ZARN_SANDBOX_TEST_MAIN(TestObject)                  \
    int main(int argc, char **argv)                         \
    {                                                       \
        zarn::test::enterSandbox(argc, argv);               \
        QCoreApplication app(argc, argv);                   \
        zarn::test::Sandbox::instance();                    \
        TestObject tc;                                      \
        QTEST_SET_MAIN_SOURCE_PATH                          \
        return QTest::qExec(&tc, argc, argv);               \
    }
