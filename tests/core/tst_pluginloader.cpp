// The built plug-in module as a host sees it: loaded with QPluginLoader,
// reached only through QraInterface. The recording transport stands in for
// libBrevant through LD_LIBRARY_PATH, ahead of the module's own run path.
#include "qracontrol.h"
#include "qrainterface.h"
#include "qraloader.h"
#include "qratestenvironment.h"
#include "recordingtransport.h"

#include <QtCore/QJsonArray>
#include <QtCore/QLibraryInfo>
#include <QtCore/QPluginLoader>
#include <QtCore/QTemporaryDir>

#include <dlfcn.h>

using namespace RecordingTransport;

class tst_PluginLoader : public QObject
{
    Q_OBJECT
private slots:
    void metadata();
    void rawMetadataBlock();
    void reportThroughInterface();
    void freshInstanceAfterDelete();
    void loaderFindsAndCasts();
    void loaderErrors_data();
    void loaderErrors();
    void exportedSymbols_data();
    void exportedSymbols();
};

void tst_PluginLoader::metadata()
{
    QPluginLoader loader(QStringLiteral(QRA_PLUGIN_FILE));
    // metaData() reads the block from the file without creating the plug-in object, so this test
    // needs neither init nor the transport.
    const QJsonObject meta = loader.metaData();
    QCOMPARE(meta.value(QLatin1String("IID")).toString(),
             QStringLiteral("Plugin.PublicLibrary.Module.QraPlugin"));
    QCOMPARE(meta.value(QLatin1String("className")).toString(), QStringLiteral("QraPlugin"));
    QCOMPARE(meta.value(QLatin1String("MetaData")).toObject(),
             (QJsonObject {{QStringLiteral("Keys"), QJsonArray()}}));
    QCOMPARE(meta.value(QLatin1String("debug")).toBool(), false);
}

void tst_PluginLoader::rawMetadataBlock()
{
    void *handle = dlopen(QRA_PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
    QVERIFY2(handle, dlerror());
    using Query = const char *(*)();
    auto query = reinterpret_cast<Query>(dlsym(handle, "qt_plugin_query_metadata"));
    QVERIFY(query);
    // The length is given because the block holds zero bytes; the copy takes the first 16 bytes
    // whatever they contain.
    const QByteArray head(query(), 16);
    // Marker, metadata version 0, Qt 5.15, no architecture requirements.
    QCOMPARE(head.left(12), QByteArray("QTMETADATA !"));
    // The explicit 4 matters: the literal starts with a zero byte, so without a length it would
    // become an empty array. 0x0f is the minor version 15.
    QCOMPARE(head.mid(12, 4), QByteArray("\x00\x05\x0f\x00", 4));
    dlclose(handle);
}

void tst_PluginLoader::reportThroughInterface()
{
    reset();
    QPluginLoader loader(QStringLiteral(QRA_PLUGIN_FILE));
    QObject *instance = loader.instance();
    QVERIFY2(instance, qPrintable(loader.errorString()));
    QraInterface *qra = qobject_cast<QraInterface *>(instance);
    QVERIFY(qra);
    QraControlInterface *control = qobject_cast<QraControlInterface *>(instance);
    QVERIFY(control);
    QCOMPARE(qra->getVersion(), QStringLiteral(QRA_VERSION));
    QCOMPARE(qra->init(QStringLiteral("UA-1"), QStringLiteral("G-1"), QStringLiteral("Loaded"),
                       QStringLiteral("1.0"), QUrl(), QUrl()),
             int(EntryInstall));

    QraBag record;
    record.category = QStringLiteral("Export");
    record.action = QStringLiteral("Save");
    qra->dataReport(record, false);
    QTRY_COMPARE(calls().size(), 3);
    QCOMPARE(calls(Op::UaHit).first().texts.value(1), QStringLiteral("Loaded"));
    QVERIFY(
        calls(Op::BigData).first().texts.first().contains(QLatin1String("\"product\":\"Loaded\"")));

    // The control interface on the same object, through the module's own
    // look-up of the transport's entry points.
    QVERIFY(control->flush(5000));
    QCOMPARE(control->pendingReports(), 0);
    control->setReportingEnabled(false);
    QCOMPARE(controlCalls().reportingEnabled, (QList<int> {1, 0}));
    qra->dataReport(record, false);
    QVERIFY(control->flush(5000));
    QCOMPARE(calls().size(), 3);
    control->setReportingEnabled(true);

    delete instance;
    QCOMPARE(destroyCount(), 2);
}

void tst_PluginLoader::freshInstanceAfterDelete()
{
    QPluginLoader loader(QStringLiteral(QRA_PLUGIN_FILE));
    QObject *first = loader.instance();
    QVERIFY(first);
    // While the object lives, the loader hands out the same one; only after its deletion does
    // instance() create another.
    QCOMPARE(loader.instance(), first);
    QraInterface *qra = qobject_cast<QraInterface *>(first);
    qra->init(QString(), QString(), QStringLiteral("Renamed"), QStringLiteral("9"), QUrl(), QUrl());
    delete first;

    // A fresh object with the construction defaults and no dealers.
    reset();
    // The record was cleared after the first object was deleted, so nothing it sent counts here.
    QObject *second = loader.instance();
    QVERIFY(second);
    QraBag record;
    record.category = QStringLiteral("before-init");
    qobject_cast<QraInterface *>(second)->dataReport(record, true);
    QCOMPARE(calls().size(), 0);
    qobject_cast<QraInterface *>(second)->init(QStringLiteral("UA-1"), QString(), QString(),
                                               QString(), QUrl(), QUrl());
    qobject_cast<QraInterface *>(second)->dataReport(QraBag(), false);
    QTRY_COMPARE(calls().size(), 2);
    delete second;
}

// The host's loader takes the first candidate that exists, and its views
// are the module's own.
void tst_PluginLoader::loaderFindsAndCasts()
{
    reset();
    QraLoader qra(
        {QStringLiteral("/nonexistent/deployed/libQraPlugin.so"), QStringLiteral(QRA_PLUGIN_FILE)});
    QVERIFY(!qra.isLoaded());
    QVERIFY(!qra.reporting());
    QVERIFY2(qra.load(), qPrintable(qra.errorString()));
    QVERIFY(qra.errorString().isEmpty());
    QCOMPARE(qra.fileName(), QStringLiteral(QRA_PLUGIN_FILE));
    QCOMPARE(qra.reporting(), qobject_cast<QraInterface *>(qra.instance()));
    QCOMPARE(qra.control(), qobject_cast<QraControlInterface *>(qra.instance()));
    QVERIFY(qra.control11());
    QCOMPARE(static_cast<QraControlInterface *>(qra.control11()), qra.control());
    QCOMPARE(qra.control11()->reportingState(), QraControlInterface11::ReportingOn);
    QVERIFY(qra.load()); // again: the same instance
    qra.reporting()->init(QStringLiteral("UA-1"), QString(), QStringLiteral("Loader"),
                          QStringLiteral("1"), QUrl(), QUrl());
    qra.reporting()->dataReport(QraBag(), false);
    QVERIFY(qra.control()->flush(5000));
    QCOMPARE(calls().size(), 2);
    qra.shutDown();
    QVERIFY(!qra.isLoaded());
    QVERIFY(!qra.control());
    QCOMPARE(destroyCount(), 2);
}

void tst_PluginLoader::loaderErrors_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("error");
    QTest::newRow("nothing there")
        << QStringLiteral("/nonexistent/libQraPlugin.so")
        << QStringLiteral("Qra: no module at /nonexistent/libQraPlugin.so");
    QTest::newRow("not a library") << QStringLiteral("text") << QStringLiteral("Qra: cannot load ");
    // Any Qt plug-in of the machine's that is not ours.
    QTest::newRow("another plug-in") << QLibraryInfo::location(QLibraryInfo::PluginsPath)
            + QStringLiteral("/platforms/libqminimal.so")
                                     << QStringLiteral("is not the Qra module (it does not answer "
                                                       "Plugin.PublicLibrary.Module.Qra)");
}

void tst_PluginLoader::loaderErrors()
{
    QFETCH(QString, file);
    QFETCH(QString, error);
    QTemporaryDir dir;
    if (file == QLatin1String("text")) {
        file = dir.filePath(QStringLiteral("libQraPlugin.so"));
        QFile text(file);
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("not a module\n");
    } else if (file.startsWith(QLatin1Char('/')) && !file.startsWith(QLatin1String("/nonexistent"))
               && !QFileInfo::exists(file)) {
        QSKIP("no other Qt plug-in on this machine");
    }
    QraLoader qra(QStringList {file});
    QVERIFY(!qra.load());
    QVERIFY2(qra.errorString().contains(error), qPrintable(qra.errorString()));
    QVERIFY(!qra.isLoaded());
    QVERIFY(!qra.reporting());
    QVERIFY(!qra.control());

    QraLoader none {QStringList()};
    QVERIFY(!none.load());
    QVERIFY(none.errorString().startsWith(QLatin1String("Qra: no module to look for")));
}

// The names are in mangled form: in _Z11isnetfaceupv, 11 is the length of the name and v means no
// parameters. Changing a name or a parameter list changes the symbol, and the row has to follow; a
// row expecting absence would still pass with an outdated name.
void tst_PluginLoader::exportedSymbols_data()
{
    QTest::addColumn<QByteArray>("symbol");
    QTest::addColumn<bool>("exported");
    QTest::newRow("instance entry") << QByteArray("qt_plugin_instance") << true;
    QTest::newRow("metadata entry") << QByteArray("qt_plugin_query_metadata") << true;
    QTest::newRow("interface probe") << QByteArray("_Z11isnetfaceupv") << true;
    QTest::newRow("reachability probe") << QByteArray("_Z16isConnectNetworkv") << true;
    QTest::newRow("combined test") << QByteArray("_ZN9QraPlugin17networkAccessibleEv") << true;
    // No host may force or suppress the synchronous route.
    QTest::newRow("test hook") << QByteArray("_ZN9QraPlugin24setNetworkTestForTestingEPFbvE")
                               << false;
}

void tst_PluginLoader::exportedSymbols()
{
    QFETCH(QByteArray, symbol);
    QFETCH(bool, exported);
    void *handle = dlopen(QRA_PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
    QVERIFY2(handle, dlerror());
    // A null result means absent. A look-up through a handle also searches the libraries the
    // module depends on, so a row with false requires the symbol to be missing there too.
    QVERIFY2((dlsym(handle, symbol.constData()) != nullptr) == exported, symbol.constData());
    dlclose(handle);
}

QRA_TEST_MAIN(tst_PluginLoader)
#include "tst_pluginloader.moc"
