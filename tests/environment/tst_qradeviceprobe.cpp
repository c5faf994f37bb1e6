/*
 * Checks how the Mac model is read from the output of ioreg and how that tool is run. The parsing
 * rows hand made-up output straight to qraParseModel(), while the running rows put a shell script
 * called ioreg on PATH, call qraRunModelTool() and give its result to the same parser. init() and
 * cleanup() surround each data row with a fresh folder and a restored PATH, so one row's script
 * cannot reach the next. The last test uses a script that hangs, and checks the length of the
 * wait, the output kept from before it and the end of the process.
 */
#include "qradeviceprobe.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <cerrno>
#include <signal.h>
#include <sys/types.h>

namespace {
// What "ioreg -rd1 -c IOPlatformExpertDevice" prints, with the model property
// among the others. Several earlier properties have bracketed values too.
QString ioregOutput(const QString &modelLine)
{
    // The caller's line goes in as it is, so it must bring its own indentation and line break; an
    // empty string gives output with no model property. "model-number" stands before it, so a
    // match on the start of the name alone would pick the wrong line.
    return QStringLiteral(
               "+-o Mac-E1008331FDC96864  <class IOPlatformExpertDevice, id 0x100000110, "
               "registered, matched, active, busy 0 (186 ms), retain 37>\n"
               "  {\n"
               "    \"IOPolledInterface\" = \"SMCPolledInterface is not serializable\"\n"
               "    \"compatible\" = <\"Mac-E1008331FDC96864\">\n"
               "    \"version\" = <\"1.0\">\n"
               "    \"board-id\" = <\"Mac-E1008331FDC96864\">\n"
               "    \"model-number\" = <4d5650393200000000000000000000000000>\n"
               "    \"manufacturer\" = <\"Apple Inc.\">\n")
        + modelLine
        + QStringLiteral("    \"IOPlatformSerialNumber\" = \"C02ZZ0ZZZZZZ\"\n"
                         "    \"IOPlatformUUID\" = \"8B2F6A3C-1D4E-4F50-9A6B-7C8D9E0F1A2B\"\n"
                         "    \"target-type\" = <\"Mac\">\n"
                         "  }\n"
                         "\n");
}

QString modelLine(const char *identifier)
{
    return QStringLiteral("    \"model\" = <\"") + QLatin1String(identifier)
        + QStringLiteral("\">\n");
}

// Captures warnings while a tool runs, to see that none is printed.
QStringList sWarnings;
QtMessageHandler sPreviousHandler = nullptr;

// Passes each message on after noting it, so the test log still shows what was caught.
void captureWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg)
        sWarnings.append(message);
    sPreviousHandler(type, context, message);
}
} // namespace

class tst_QraDeviceProbe : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before every data row, not once per test function.
    void init();
    void cleanup();

    void parseModel_data();
    void parseModel();
    void runTool_data();
    void runTool();
    void runHangingTool();

private:
    // Puts an executable "ioreg" with this shell script body first on PATH.
    bool installTool(const QByteArray &body);

    QScopedPointer<QTemporaryDir> mToolDir;
    // PATH as it was before the row: installTool() appends it, cleanup() restores it.
    QByteArray mSavedPath;
};

void tst_QraDeviceProbe::init()
{
    mSavedPath = qgetenv("PATH");
    mToolDir.reset(new QTemporaryDir);
    QVERIFY(mToolDir->isValid());
}

void tst_QraDeviceProbe::cleanup()
{
    qputenv("PATH", mSavedPath);
    mToolDir.reset();
}

bool tst_QraDeviceProbe::installTool(const QByteArray &body)
{
    QFile tool(mToolDir->filePath(QStringLiteral("ioreg")));
    if (!tool.open(QIODevice::WriteOnly) || tool.write("#!/bin/sh\n" + body) < 0)
        return false;
    // Closing flushes the script to disk, and Linux refuses to execute a file that is still open
    // for writing.
    tool.close();
    if (!tool.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner
                             | QFileDevice::ExeOwner))
        return false;
    // The old PATH stays behind the folder because the scripts need cat and sleep from it.
    return qputenv("PATH", QFile::encodeName(mToolDir->path()) + ':' + mSavedPath);
}

void tst_QraDeviceProbe::parseModel_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("brand");

    auto row = [](const char *identifier, const char *brand) {
        QTest::newRow(identifier) << ioregOutput(modelLine(identifier))
                                  << QString::fromLatin1(identifier) << QString::fromLatin1(brand);
    };
    row("MacBookPro16,1", "MacBookPro");
    row("iMac20,1", "iMac");
    row("Mac14,10", "Mac");
    row("Macmini9,1", "Macmini");
    // Without a generation number there is nothing to remove, so brand and model are equal.
    row("TestModel", "TestModel");

    QTest::newRow("model line last, trailing spaces and blank lines")
        << QString(QStringLiteral("  {\n    \"board-id\" = <\"Mac-1\">\n")
                   + QStringLiteral("    \"model\" = <\"iMac20,1\">   \n\n   \n\n"))
        << QStringLiteral("iMac20,1") << QStringLiteral("iMac");
    QTest::newRow("model line alone, no line break")
        << QStringLiteral("\"model\" = <\"Macmini9,1\">") << QStringLiteral("Macmini9,1")
        << QStringLiteral("Macmini");
    // Every occurrence of the first number's text goes: "1,2" is taken out twice here, leaving
    // "MacPro". In the next row "3,4" differs from "1,2" and stays.
    QTest::newRow("generation number repeated")
        << ioregOutput(modelLine("Mac1,2Pro1,2")) << QStringLiteral("Mac1,2Pro1,2")
        << QStringLiteral("MacPro");
    QTest::newRow("only the first generation number is removed")
        << ioregOutput(modelLine("Mac1,2Pro3,4")) << QStringLiteral("Mac1,2Pro3,4")
        << QStringLiteral("MacPro3,4");

    // Both fields fall back to "PC" when no model is found.
    const QString pc = QStringLiteral("PC");
    QTest::newRow("no model property") << ioregOutput(QString()) << pc << pc;
    QTest::newRow("property name in other case")
        << ioregOutput(QStringLiteral("    \"Model\" = <\"MacBookPro16,1\">\n")) << pc << pc;
    QTest::newRow("empty output") << QString() << pc << pc;
    QTest::newRow("white space only") << QStringLiteral(" \n\n \t\n") << pc << pc;
}

void tst_QraDeviceProbe::parseModel()
{
    QFETCH(QString, output);
    QFETCH(QString, model);
    QFETCH(QString, brand);

    const QraDeviceModel device = qraParseModel(output);
    QCOMPARE(device.model, model);
    QCOMPARE(device.brand, brand);
}

void tst_QraDeviceProbe::runTool_data()
{
    // An empty script means no ioreg on the search path at all.
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("brand");

    // Answers only to the arguments ioreg is run with.
    const QByteArray printModel = "[ \"$#\" = 3 ] && [ \"$1\" = -rd1 ] && [ \"$2\" = -c ] "
                                  "&& [ \"$3\" = IOPlatformExpertDevice ] || exit 1\n"
                                  "cat <<'EOF'\n"
        + ioregOutput(modelLine("MacBookPro16,1")).toUtf8() + "EOF\n";
    const QString pc = QStringLiteral("PC");

    QTest::newRow("prints the model")
        << printModel << QStringLiteral("MacBookPro16,1") << QStringLiteral("MacBookPro");
    // The shell's printf turns \000 into a NUL byte; the second model after it, "X9,9", must not
    // show up in the result.
    QTest::newRow("output ends at a NUL")
        << QByteArray("printf '\"model\" = <\"iMac20,1\">\\n\\000\"model\" = <\"X9,9\">\\n'\n")
        << QStringLiteral("iMac20,1") << QStringLiteral("iMac");
    QTest::newRow("no ioreg") << QByteArray() << pc << pc;
    QTest::newRow("fails") << QByteArray("echo 'ioreg: no such class' >&2\nexit 1\n") << pc << pc;
    QTest::newRow("silent") << QByteArray("exit 0\n") << pc << pc;
}

void tst_QraDeviceProbe::runTool()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, model);
    QFETCH(QString, brand);

    // PATH becomes the empty folder alone, without the saved one, so that even a Mac's own ioreg
    // is not found.
    if (script.isEmpty())
        QVERIFY(qputenv("PATH", QFile::encodeName(mToolDir->path())));
    else
        QVERIFY(installTool(script));

    const QString output = qraRunModelTool();
    QVERIFY(!output.contains(QLatin1Char('\0')));
    const QraDeviceModel device = qraParseModel(output);
    QCOMPARE(device.model, model);
    QCOMPARE(device.brand, brand);
}

void tst_QraDeviceProbe::runHangingTool()
{
    const QString pidFile = mToolDir->filePath(QStringLiteral("pid"));
    // Writes the model, then hangs in the same process, so that $$ is the
    // process that has to be ended.
    QVERIFY(installTool("echo $$ > '" + QFile::encodeName(pidFile)
                        + "'\n"
                          "echo '    \"model\" = <\"Macmini9,1\">'\n"
                          "exec sleep 10\n"));

    sWarnings.clear();
    sPreviousHandler = qInstallMessageHandler(captureWarnings);
    QElapsedTimer timer;
    timer.start();
    const QString output = qraRunModelTool();
    const qint64 elapsed = timer.elapsed();
    // Restored before the first check, since a failing QVERIFY2 returns at once and would leave
    // the handler installed.
    qInstallMessageHandler(sPreviousHandler);

    // The wait is the behaviour under test: about 3000 ms, not the tool's 10 s.
    QVERIFY2(elapsed >= 2500 && elapsed < 6000, QByteArray::number(elapsed).constData());
    // QProcess, for one, warns when it is destroyed while its process still runs.
    QVERIFY2(sWarnings.isEmpty(), qPrintable(sWarnings.join(QLatin1Char('\n'))));
    // What the tool wrote before it hung is still returned and parsed.
    QCOMPARE(qraParseModel(output).model, QStringLiteral("Macmini9,1"));

    QFile pid(pidFile);
    QVERIFY(pid.open(QIODevice::ReadOnly));
    bool ok = false;
    const pid_t toolPid = pid_t(pid.readAll().trimmed().toLong(&ok));
    // A pid of 0 or below would make kill() address process groups instead of the tool.
    QVERIFY(ok && toolPid > 0);
    // Killed and reaped: not even a zombie is left.
    QCOMPARE(::kill(toolPid, 0), -1);
    // Signal 0 only asks whether the process exists. A zombie would still be found, and EPERM
    // would mean that some process has this pid.
    QCOMPARE(errno, ESRCH);
}

QTEST_GUILESS_MAIN(tst_QraDeviceProbe)

#include "tst_qradeviceprobe.moc"
