// Every kept fuzz input, the seeds and the inputs that once broke a target,
// through the same bodies the fuzzers run. A broken property aborts with
// its message; a crash shows under which row.
#include "qrafuzz.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtTest/QtTest>

Q_DECLARE_METATYPE(QraFuzzFunction)

class tst_FuzzReplay : public QObject
{
    Q_OBJECT

private slots:
    void everyTargetHasSeeds();
    void replay_data();
    void replay();
};

void tst_FuzzReplay::everyTargetHasSeeds()
{
    // qra.sh fuzzes each target from its corpus folder; a misnamed folder
    // would leave it starting from nothing.
    for (const QraFuzzTarget &target : qraFuzzTargets) {
        const QDir corpus(QStringLiteral(QRA_FUZZ_DIR "/corpus/") + QLatin1String(target.name));
        QVERIFY2(!corpus.entryList(QDir::Files).isEmpty(), target.name);
    }
}

void tst_FuzzReplay::replay_data()
{
    QTest::addColumn<QraFuzzFunction>("function");
    QTest::addColumn<QString>("path");

    for (const char *kind : {"regressions", "corpus"}) {
        for (const QraFuzzTarget &target : qraFuzzTargets) {
            const QString folder
                = QLatin1String(kind) + QLatin1Char('/') + QLatin1String(target.name);
            const QDir dir(QStringLiteral(QRA_FUZZ_DIR "/") + folder);
            for (const QString &file : dir.entryList(QDir::Files, QDir::Name)) {
                const QString row = folder + QLatin1Char('/') + file;
                QTest::newRow(qPrintable(row)) << target.function << dir.filePath(file);
            }
        }
    }
}

void tst_FuzzReplay::replay()
{
    QFETCH(QraFuzzFunction, function);
    QFETCH(QString, path);

    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    const QByteArray input = file.readAll();
    QCOMPARE(function(reinterpret_cast<const uint8_t *>(input.constData()), size_t(input.size())),
             0);
}

QTEST_APPLESS_MAIN(tst_FuzzReplay)
#include "tst_fuzzreplay.moc"
