#pragma once

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>

// Runs a Qt Test class on the offscreen platform with a private runtime and configuration
// directory (mode 0700), so that test runs never share windows or settings.
#define KESTRO_TEST_MAIN(TestClass)                                  \
    int main(int argc, char** argv) {                                \
        QTemporaryDir runtimeDir;                                    \
        QTemporaryDir configDir;                                     \
        qputenv("XDG_RUNTIME_DIR", runtimeDir.path().toLocal8Bit()); \
        qputenv("XDG_CONFIG_HOME", configDir.path().toLocal8Bit());  \
        qputenv("QT_QPA_PLATFORM", "offscreen");                     \
        QApplication app(argc, argv);                                \
        TestClass testObject;                                        \
        return QTest::qExec(&testObject, argc, argv);                \
    }
