// Keeps a test's settings store in a folder of its own, created before Qt
// reads any path, and gives it an offscreen GUI application for
// QDesktopServices.
#ifndef QRATESTENVIRONMENT_H
#define QRATESTENVIRONMENT_H

#include <QtCore/QDate>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtGui/QGuiApplication>
#include <QtTest/QtTest>

// Each call opens a new object on the same user-scope file, which lies below XDG_CONFIG_HOME. A
// temporary that sets a value writes it out when it is destroyed, at the end of the statement.
inline QSettings qraTestStore()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("velmora"),
                     QStringLiteral("Qt"));
}

inline void qraClearTestStore()
{
    QSettings store = qraTestStore();
    store.clear();
    // Writes the removal to disk now, so a store opened next starts out empty.
    store.sync();
}

// The environment is set before the application object exists, since Qt reads the platform name
// while constructing it. The folder is declared first and so is removed last, after the test
// object and the application are gone.
#define QRA_TEST_MAIN(TestObject)                                                                  \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        QTemporaryDir config;                                                                      \
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());                                        \
        qputenv("QT_QPA_PLATFORM", "offscreen");                                                   \
        qputenv("XDG_RUNTIME_DIR", config.path().toUtf8());                                        \
        QGuiApplication app(argc, argv);                                                           \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }

#endif // QRATESTENVIRONMENT_H
