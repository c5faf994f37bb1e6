// The transport library against the local collector: what each call puts on
// the wire, connection reuse, two threads on one object, the failure kinds,
// TLS trust, the client-id file and a caller's thread cancelled mid-transfer.
#include "exportobj.h"
#include "faultproxy.h"

#include <QtTest>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <sys/stat.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Checks an ExportObj from outside, by what a separate collector process records. The usual test
// starts a Collector, puts its URLs into the environment, creates the object after that, sends,
// and polls the record file until the expected number of lines is there. Faults come from a proxy
// that Collector can place in front of the process, while pairsMatch() compares ordered name and
// value pairs and allows for values made up at run time. The environment is shared by the whole
// process, so init() and cleanup() reset it around each test; initTestCase() makes the
// certificates that the TLS tests share.
#define LEAK_CHECK_OFF() __lsan_disable()
// LeakSanitizer ignores what a thread allocates between the two calls. The switch belongs to the
// calling thread, so a worker has to turn it off for itself; turning it off in the test's thread
// does not cover the worker.
#define LEAK_CHECK_ON() __lsan_enable()
#else
// Empty without AddressSanitizer, so the tests can use the macros without conditions of their own.
#define LEAK_CHECK_OFF()
#define LEAK_CHECK_ON()
#endif

namespace {

// Settings that are removed around each test. A variable that a new test sets for the library
// belongs in this list, or it leaks into the tests that run later.
const char *const kSettingNames[]
    = {"BREVANT_UA_URL",  "BREVANT_GA4_URL",    "BREVANT_BIGDATA_URL",
       "BREVANT_CA_FILE", "BREVANT_TIMEOUT_MS", "BREVANT_CONNECT_TIMEOUT_MS"};
// The proxy variables libcurl looks at. HTTP_PROXY is absent because libcurl ignores that spelling
// and reads http_proxy in lower case alone.
const char *const kProxyNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                   "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// The third group starts with 4, the version, and the fourth with 8, 9, a or b, the variant bits.
// Capital letters do not match, and the anchors rule out text around the id.
const QString kUuidV4Pattern
    = QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
// A positive decimal number: the empty string, "0", a sign and leading zeros do not match.
const QString kDigitsPattern = QStringLiteral("^[1-9][0-9]*$");

// Lets a Transport destroy its object even when a failed check returns early from a test. The
// result of DestroyExportObj() is dropped here, so tests that care about it keep a raw pointer and
// call it themselves.
struct ObjectDeleter
{
    void operator()(ExportObj *obj) const { DestroyExportObj(obj); }
};
using Transport = std::unique_ptr<ExportObj, ObjectDeleter>;

Transport createTransport()
{
    return Transport(CreateExportObj());
}

// The worked example of the GA dealer's payloads.
int sendUa(ExportObj *obj)
{
    return obj->sendUaHit("ua-demo", "Editor", "2.0.1", "Export", "Click", "pdf_a4",
                          "&cd1=trial&cd2=mac");
}

int sendGa4(ExportObj *obj)
{
    return obj->sendGa4Hit("&tid=g4-demo&ep.zu_productname=Editor&en=Export");
}

int sendBig(ExportObj *obj)
{
    return obj->sendBigData("{\"actions\":{\"event_action\":\"Save\"},\"product\":\"DemoApp\"}");
}

// Any kind other than "ua" and "ga4" ends in the big-data call, so a misspelt kind in a data row
// is not noticed here.
int sendKind(ExportObj *obj, const QString &kind)
{
    if (kind == QLatin1String("ua"))
        return sendUa(obj);
    if (kind == QLatin1String("ga4"))
        return sendGa4(obj);
    return sendBig(obj);
}

// A thread that runs one function. Not QThread::create: its std::future
// wrapper catches the unwinding of a terminated thread. The end of run() is
// also published through an atomic that the destructor reads: QThread::wait()
// synchronises inside QtCore, where ThreadSanitizer cannot see it.
class FunctionThread : public QThread
{
public:
    // The functions passed in capture test variables by reference or use a raw object pointer. The
    // thread therefore has to be waited for before those go away, and before the QThread itself is
    // destroyed.
    explicit FunctionThread(std::function<void()> function)
        : mFunction(std::move(function))
    { }
    ~FunctionThread() override { mDone.load(std::memory_order_acquire); }

protected:
    void run() override
    {
        mFunction();
        // Reached when the function returns normally. A terminated thread never gets here, and
        // mDone then stays false, which does no harm since the destructor uses the load for its
        // ordering and ignores the value.
        mDone.store(true, std::memory_order_release);
    }

private:
    std::function<void()> mFunction;
    std::atomic<bool> mDone {false};
};

std::unique_ptr<QThread> makeThread(std::function<void()> function)
{
    return std::make_unique<FunctionThread>(std::move(function));
}

// Signals arriving while a guarded send runs are counted here.
std::atomic<int> gSigpipeCount {0};
// Runs as a signal handler, where little is allowed, so it does no more than raise the atomic
// counter. C linkage matches the type sigaction() expects.
extern "C" void countSigpipe(int)
{
    ++gSigpipeCount;
}

// One qra-collector process, its port and its records; with faults, behind
// a fault proxy, whose port it then gives.
class Collector
{
public:
    // Starts the process and returns once its port is known, so url() is usable as soon as this
    // gives true. extraArgs are added to the collector's command line. faults, when given, is
    // called with the new proxy before it listens, so that the first request already meets the
    // configured fault.
    bool start(const QStringList &extraArgs = {},
               const std::function<void(FaultProxy &)> &faults = {})
    {
        if (!mDir.isValid())
            return false;
        mOutput = mDir.filePath(QStringLiteral("records.jsonl"));
        QStringList args {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--output"),
                          mOutput, QStringLiteral("--quiet")};
        args += extraArgs;
        mProcess.setProgram(QStringLiteral(QRA_COLLECTOR));
        mProcess.setArguments(args);
        // Standard output has to stay readable here for the port line; errors go straight to the
        // test's own log.
        mProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mProcess.start();
        if (!mProcess.waitForStarted(5000))
            return false;
        QElapsedTimer timer;
        timer.start();
        // waitForReadyRead() can return with part of a line, so the loop asks for a complete one.
        // Waiting in steps of 500 ms lets it give up soon after the process has ended instead of
        // using the full ten seconds.
        while (!mProcess.canReadLine() && timer.elapsed() < 10000) {
            if (!mProcess.waitForReadyRead(500) && mProcess.state() != QProcess::Running)
                return false;
        }
        const QByteArray line = mProcess.readLine().trimmed();
        if (!line.startsWith("port "))
            return false;
        // toUShort() gives 0 for text that is no number and for values above 65535, so a single
        // test for 0 covers both. "port 40123" gives 40123.
        mPort = line.mid(5).toUShort();
        if (mPort == 0 || !faults)
            return mPort != 0;
        mFaults = std::make_unique<FaultProxy>();
        mFaults->setObserver([this](const FaultProxy::Faulted &) { ++mFaulted; });
        faults(*mFaults);
        // The proxy forwards to the collector's real port, and mPort is then replaced by the
        // proxy's own. From there on url() leads through the proxy without the tests having to
        // know.
        if (!mFaults->listen(mPort))
            return false;
        mPort = mFaults->port();
        return true;
    }

    // Asks the process to end, then kills it after three seconds. This body runs before the
    // members are destroyed, so the process is stopped before mDir deletes the folder it writes
    // to.
    ~Collector()
    {
        if (mProcess.state() != QProcess::NotRunning) {
            mProcess.terminate();
            if (!mProcess.waitForFinished(3000)) {
                mProcess.kill();
                mProcess.waitForFinished(3000);
            }
        }
    }

    quint16 port() const { return mPort; }

    // The scheme and host are open because the TLS tests reach the same port as "localhost" or by
    // address, and the certificate is checked against the name that was used.
    QByteArray url(const char *path, const char *scheme = "http",
                   const char *host = "127.0.0.1") const
    {
        return QByteArray(scheme) + "://" + host + ':' + QByteArray::number(mPort) + path;
    }

    // Reads and parses the whole file on each call, which suits polling. A file that does not
    // exist yet counts as no records, not as an error.
    QList<QJsonObject> records() const
    {
        QList<QJsonObject> result;
        QFile file(mOutput);
        if (!file.open(QIODevice::ReadOnly))
            return result;
        // For {"a":1}, a newline and the start of a second record, the last newline is at index 7,
        // and left(8) keeps the first line with its end. Without a newline lastIndexOf() gives -1,
        // left(0) is empty and no record is reported.
        const QByteArray all = file.readAll();
        // Only complete lines: the last one may still be being written.
        const QList<QByteArray> lines = all.left(all.lastIndexOf('\n') + 1).split('\n');
        for (const QByteArray &line : lines) {
            if (!line.trimmed().isEmpty())
                result.append(QJsonDocument::fromJson(line).object());
        }
        return result;
    }

    int recordCount() const { return records().size(); }
    // Requests the proxy answered itself.
    int faultedCount() const { return mFaulted; }

private:
    std::unique_ptr<FaultProxy> mFaults;
    std::atomic<int> mFaulted {0};
    QTemporaryDir mDir;
    QString mOutput;
    QProcess mProcess;
    quint16 mPort = 0;
};

// Expected pairs may hold placeholders for the values the library makes up.
bool pairsMatch(const QJsonArray &actual, const QJsonArray &expected, QString *why)
{
    // Compares by position, so order and repeated names count, which a JSON object could not show.
    // The sizes are checked first, because the loop below indexes expected with the positions of
    // actual. why is written on failure alone.
    if (actual.size() != expected.size()) {
        *why = QStringLiteral("%1 pairs, expected %2: %3")
                   .arg(actual.size())
                   .arg(expected.size())
                   .arg(QString::fromUtf8(QJsonDocument(actual).toJson(QJsonDocument::Compact)));
        return false;
    }
    for (int i = 0; i < actual.size(); ++i) {
        const QJsonArray a = actual.at(i).toArray();
        const QJsonArray e = expected.at(i).toArray();
        const QString name = a.at(0).toString();
        const QString value = a.at(1).toString();
        const QString want = e.at(1).toString();
        bool ok = name == e.at(0).toString();
        // A name must match exactly even where the value is a placeholder: an expected cid with
        // "<uuid4>" accepts any version 4 id, but not under another name. "<number>" accepts any
        // positive decimal.
        if (ok && want == QLatin1String("<uuid4>"))
            ok = QRegularExpression(kUuidV4Pattern).match(value).hasMatch();
        else if (ok && want == QLatin1String("<number>"))
            ok = QRegularExpression(kDigitsPattern).match(value).hasMatch();
        else if (ok)
            ok = value == want;
        // The index is filled in first and the four texts in one further call. That call replaces
        // its markers in a single pass, so a value such as "%1" from the raw GA4 row is printed as
        // it is and not taken for a marker.
        if (!ok) {
            *why = QStringLiteral("pair %1 is %2=%3, expected %4=%5")
                       .arg(i)
                       .arg(name, value, e.at(0).toString(), want);
            return false;
        }
    }
    return true;
}

QJsonArray pair(const QString &name, const QString &value)
{
    return QJsonArray {name, value};
}

// False also when the program cannot start or takes more than 30 seconds. Its output is dropped,
// because a failure here leads to skipped tests and not to a failed one.
bool runOpenssl(const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(QRA_OPENSSL), args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

class TestTransportClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void lifecycle();
    void uaHit_data();
    void uaHit();
    void ga4Hit_data();
    void ga4Hit();
    void ga4Session();
    void bigData_data();
    void bigData();
    void originHeaders();
    void keepAlive();
    void twoThreads();
    void failures_data();
    void failures();
    void refusedWithoutTraffic_data();
    void refusedWithoutTraffic();
    void oversizedQuery();
    void loopbackWithoutProxy_data();
    void loopbackWithoutProxy();
    void https_data();
    void https();
    void clientId_data();
    void clientId();
    void cancelledTransfer();
    void noSigpipe_data();
    void noSigpipe();
    void noKeyLog();

private:
    void clearEnvironment();
    QString makeCertificate(const QString &name, const QString &subjectAltName);
    QString caFile(const QString &recipe);

    // Stands in for the user's configuration folder, so the client id the library stores does not
    // end up in a real home. The client-id test replaces it with a folder of its own.
    QTemporaryDir mConfigHome;
    QTemporaryDir mCertDir;
    // False makes the TLS tests skip themselves. It is set once, and needs both certificates,
    // since single rows of https_data() use one or the other.
    bool mHaveCerts = false;
};

// The configuration folder is set again and not merely unset: clientId() points it at a folder
// that is deleted with that test, and without a value the library would look elsewhere.
void TestTransportClient::clearEnvironment()
{
    for (const char *name : kSettingNames)
        qunsetenv(name);
    for (const char *name : kProxyNames)
        qunsetenv(name);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(mConfigHome.path()));
}

// Gives the path of the certificate, or an empty string when openssl failed. The key lies beside
// it under the same name with the ending .key, which is how the tests find it.
QString TestTransportClient::makeCertificate(const QString &name, const QString &subjectAltName)
{
    const QString cert = mCertDir.filePath(name + QStringLiteral(".crt"));
    const QString key = mCertDir.filePath(name + QStringLiteral(".key"));
    // The certificate is self-signed, so the same file serves as the collector's certificate and
    // as the client's trusted CA. The key has no passphrase, so nothing has to prompt for one. The
    // subject is localhost for each certificate, but names are checked against subjectAltName when
    // it lists any, so that field decides which hosts match.
    const bool ok
        = runOpenssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                      QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                      QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost"),
                      QStringLiteral("-addext"), QStringLiteral("subjectAltName=") + subjectAltName,
                      QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert});
    return ok ? cert : QString();
}

void TestTransportClient::initTestCase()
{
    QVERIFY(mConfigHome.isValid());
    QVERIFY(mCertDir.isValid());
    QVERIFY2(QFileInfo::exists(QStringLiteral(QRA_COLLECTOR)), QRA_COLLECTOR);
    clearEnvironment();
    // "local" is valid for both ways the tests address the collector, while "other" names a host
    // that is never contacted and so can be trusted and still not match. Without an openssl
    // program neither is attempted.
    mHaveCerts = QFileInfo::exists(QStringLiteral(QRA_OPENSSL))
        && !makeCertificate(QStringLiteral("local"), QStringLiteral("DNS:localhost,IP:127.0.0.1"))
                .isEmpty()
        && !makeCertificate(QStringLiteral("other"), QStringLiteral("DNS:other.test")).isEmpty();
}

void TestTransportClient::init()
{
    clearEnvironment();
}

// Runs after a failed test too, where an early return has skipped whatever the test itself would
// have undone.
void TestTransportClient::cleanup()
{
    clearEnvironment();
}

// Destroying null must report an error through a value other than 0, while destroying a live
// object gives 0.
void TestTransportClient::lifecycle()
{
    QVERIFY(DestroyExportObj(nullptr) != 0);
    ExportObj *obj = CreateExportObj();
    QVERIFY(obj);
    QCOMPARE(DestroyExportObj(obj), 0);
}

// texts holds the seven arguments of sendUaHit() in their order: property, application, version,
// category, action, label and dimension. pairs is the decoded body in the order it was sent,
// including the v, cid and t pairs the library adds.
void TestTransportClient::uaHit_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QJsonArray>("pairs");

    const QJsonArray head {pair(QStringLiteral("v"), QStringLiteral("1"))};

    QTest::newRow("worked example")
        << QStringList {QStringLiteral("ua-demo"),
                        QStringLiteral("Editor"),
                        QStringLiteral("2.0.1"),
                        QStringLiteral("Export"),
                        QStringLiteral("Click"),
                        QStringLiteral("pdf_a4"),
                        QStringLiteral("&cd1=trial&cd2=mac")}
        << QJsonArray {pair(QStringLiteral("v"), QStringLiteral("1")),
                       pair(QStringLiteral("tid"), QStringLiteral("ua-demo")),
                       pair(QStringLiteral("cid"), QStringLiteral("<uuid4>")),
                       pair(QStringLiteral("t"), QStringLiteral("event")),
                       pair(QStringLiteral("an"), QStringLiteral("Editor")),
                       pair(QStringLiteral("av"), QStringLiteral("2.0.1")),
                       pair(QStringLiteral("ec"), QStringLiteral("Export")),
                       pair(QStringLiteral("ea"), QStringLiteral("Click")),
                       pair(QStringLiteral("el"), QStringLiteral("pdf_a4")),
                       pair(QStringLiteral("cd1"), QStringLiteral("trial")),
                       pair(QStringLiteral("cd2"), QStringLiteral("mac"))};

    // Values are form-encoded whole; the dimension keeps its own separators.
    QTest::newRow("values that need encoding")
        << QStringList {QStringLiteral("UA-1 2"),
                        QStringLiteral("A&B=C"),
                        QStringLiteral("1.0+beta"),
                        QStringLiteral("100% #1"),
                        QString::fromUtf8("Speichern unter…"),
                        QStringLiteral("a__c%41"),
                        QString::fromUtf8("&cd1=a b&cd2=%41&cd3=é#")}
        << QJsonArray {pair(QStringLiteral("v"), QStringLiteral("1")),
                       pair(QStringLiteral("tid"), QStringLiteral("UA-1 2")),
                       pair(QStringLiteral("cid"), QStringLiteral("<uuid4>")),
                       pair(QStringLiteral("t"), QStringLiteral("event")),
                       pair(QStringLiteral("an"), QStringLiteral("A&B=C")),
                       pair(QStringLiteral("av"), QStringLiteral("1.0+beta")),
                       pair(QStringLiteral("ec"), QStringLiteral("100% #1")),
                       pair(QStringLiteral("ea"), QString::fromUtf8("Speichern unter…")),
                       pair(QStringLiteral("el"), QStringLiteral("a__c%41")),
                       pair(QStringLiteral("cd1"), QStringLiteral("a b")),
                       pair(QStringLiteral("cd2"), QStringLiteral("A")),
                       pair(QStringLiteral("cd3"), QString::fromUtf8("é#"))};

    // An empty text still sends its name with an empty value, so the receiver sees an, av, ec, ea
    // and el each time. An empty dimension adds no pair at all.
    QTest::newRow("empty texts") << QStringList {QStringLiteral("ua-demo"),
                                                 QString(),
                                                 QString(),
                                                 QString(),
                                                 QString(),
                                                 QString(),
                                                 QString()}
                                 << QJsonArray {
                                        pair(QStringLiteral("v"), QStringLiteral("1")),
                                        pair(QStringLiteral("tid"), QStringLiteral("ua-demo")),
                                        pair(QStringLiteral("cid"), QStringLiteral("<uuid4>")),
                                        pair(QStringLiteral("t"), QStringLiteral("event")),
                                        pair(QStringLiteral("an"), QString()),
                                        pair(QStringLiteral("av"), QString()),
                                        pair(QStringLiteral("ec"), QString()),
                                        pair(QStringLiteral("ea"), QString()),
                                        pair(QStringLiteral("el"), QString())};

    // The library has to supply the missing separator. Without it the label and the dimension
    // would run together as "lcd1=x", and the last pair would be lost.
    QTest::newRow("dimension without leading ampersand")
        << QStringList {QStringLiteral("ua-demo"), QStringLiteral("Editor"), QStringLiteral("2"),
                        QStringLiteral("c"),       QStringLiteral("a"),      QStringLiteral("l"),
                        QStringLiteral("cd1=x")}
        << QJsonArray {pair(QStringLiteral("v"), QStringLiteral("1")),
                       pair(QStringLiteral("tid"), QStringLiteral("ua-demo")),
                       pair(QStringLiteral("cid"), QStringLiteral("<uuid4>")),
                       pair(QStringLiteral("t"), QStringLiteral("event")),
                       pair(QStringLiteral("an"), QStringLiteral("Editor")),
                       pair(QStringLiteral("av"), QStringLiteral("2")),
                       pair(QStringLiteral("ec"), QStringLiteral("c")),
                       pair(QStringLiteral("ea"), QStringLiteral("a")),
                       pair(QStringLiteral("el"), QStringLiteral("l")),
                       pair(QStringLiteral("cd1"), QStringLiteral("x"))};
}

void TestTransportClient::uaHit()
{
    QFETCH(QStringList, texts);
    QFETCH(QJsonArray, pairs);

    Collector collector;
    QVERIFY(collector.start());
    qputenv("BREVANT_UA_URL", collector.url("/collect"));
    Transport obj = createTransport();
    QVERIFY(obj);

    // The list owns the UTF-8 bytes for the length of the call; pointers into temporary
    // conversions made inside a loop would not survive until sendUaHit() runs.
    QByteArrayList utf8;
    for (const QString &t : texts)
        utf8.append(t.toUtf8());
    QCOMPARE(obj->sendUaHit(utf8[0].constData(), utf8[1].constData(), utf8[2].constData(),
                            utf8[3].constData(), utf8[4].constData(), utf8[5].constData(),
                            utf8[6].constData()),
             0);

    // The collector is another process, so its record is polled for and not expected in the file
    // the moment the call returns.
    QTRY_COMPARE(collector.recordCount(), 1);
    const QJsonObject r = collector.records().constFirst();
    QCOMPARE(r.value(QLatin1String("sink")).toString(), QStringLiteral("ua"));
    QCOMPARE(r.value(QLatin1String("method")).toString(), QStringLiteral("POST"));
    QCOMPARE(r.value(QLatin1String("path")).toString(), QStringLiteral("/collect"));
    QVERIFY(r.value(QLatin1String("contentType"))
                .toString()
                .startsWith(QLatin1String("application/x-www-form-urlencoded")));
    QString why;
    QVERIFY2(pairsMatch(r.value(QLatin1String("pairs")).toArray(), pairs, &why), qPrintable(why));
}

// tail lists the pairs that come from the caller's query. The eight pairs the library puts in
// front are added by ga4Hit(), so they are written down once and not in each row.
void TestTransportClient::ga4Hit_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QJsonArray>("tail");

    QTest::newRow("worked example")
        << QByteArray("&tid=g4-demo&ep.zu_productname=Editor&ep.zu_productversion=2.0.1"
                      "&ep.zu_category=Export&ep.zu_action=Click&ep.zu_label1=pdf"
                      "&ep.zu_label2=a4&en=Export&ep.cd1=trial&ep.cd2=mac"
                      "&ep.core_func_name=convert&ep.func_step=3")
        << QJsonArray {pair(QStringLiteral("tid"), QStringLiteral("g4-demo")),
                       pair(QStringLiteral("ep.zu_productname"), QStringLiteral("Editor")),
                       pair(QStringLiteral("ep.zu_productversion"), QStringLiteral("2.0.1")),
                       pair(QStringLiteral("ep.zu_category"), QStringLiteral("Export")),
                       pair(QStringLiteral("ep.zu_action"), QStringLiteral("Click")),
                       pair(QStringLiteral("ep.zu_label1"), QStringLiteral("pdf")),
                       pair(QStringLiteral("ep.zu_label2"), QStringLiteral("a4")),
                       pair(QStringLiteral("en"), QStringLiteral("Export")),
                       pair(QStringLiteral("ep.cd1"), QStringLiteral("trial")),
                       pair(QStringLiteral("ep.cd2"), QStringLiteral("mac")),
                       pair(QStringLiteral("ep.core_func_name"), QStringLiteral("convert")),
                       pair(QStringLiteral("ep.func_step"), QStringLiteral("3"))};

    // Raw values: separators stay separators, the rest arrives as written.
    QTest::newRow("raw values") << QString::fromUtf8(
                                       "&tid=g4&ep.zu_label1=a b&ep.zu_label2=x&y=z&en=Café"
                                       "&ep.p=100%&ep.q=%41&ep.r=%zz&ep.s=#1&ep.t=%1")
                                       .toUtf8()
                                << QJsonArray {
                                       pair(QStringLiteral("tid"), QStringLiteral("g4")),
                                       pair(QStringLiteral("ep.zu_label1"), QStringLiteral("a b")),
                                       pair(QStringLiteral("ep.zu_label2"), QStringLiteral("x")),
                                       pair(QStringLiteral("y"), QStringLiteral("z")),
                                       pair(QStringLiteral("en"), QString::fromUtf8("Café")),
                                       pair(QStringLiteral("ep.p"), QStringLiteral("100%")),
                                       pair(QStringLiteral("ep.q"), QStringLiteral("A")),
                                       pair(QStringLiteral("ep.r"), QStringLiteral("%zz")),
                                       pair(QStringLiteral("ep.s"), QStringLiteral("#1")),
                                       pair(QStringLiteral("ep.t"), QStringLiteral("%1"))};

    // Values the plug-in encoded already: passed on byte for byte, never
    // encoded twice (the target ends with the query exactly as given).
    QTest::newRow("encoded values")
        << QByteArray("&tid=g4&ep.zu_label1=R%26D&ep.zu_label2=%2541&ep.zu_label3=a%20b%3D%25"
                      "&en=Caf%C3%A9")
        << QJsonArray {pair(QStringLiteral("tid"), QStringLiteral("g4")),
                       pair(QStringLiteral("ep.zu_label1"), QStringLiteral("R&D")),
                       pair(QStringLiteral("ep.zu_label2"), QStringLiteral("%41")),
                       pair(QStringLiteral("ep.zu_label3"), QStringLiteral("a b=%")),
                       pair(QStringLiteral("en"), QString::fromUtf8("Café"))};

    QTest::newRow("no leading ampersand")
        << QByteArray("tid=g4&en=Export")
        << QJsonArray {pair(QStringLiteral("tid"), QStringLiteral("g4")),
                       pair(QStringLiteral("en"), QStringLiteral("Export"))};

    // Without a query the hit still goes out and carries the library's own eight pairs and nothing
    // more.
    QTest::newRow("empty query") << QByteArray() << QJsonArray();
}

void TestTransportClient::ga4Hit()
{
    QFETCH(QByteArray, query);
    QFETCH(QJsonArray, tail);

    Collector collector;
    QVERIFY(collector.start());
    qputenv("BREVANT_GA4_URL", collector.url("/g/collect"));
    Transport obj = createTransport();
    QVERIFY(obj);
    QCOMPARE(obj->sendGa4Hit(query.constData()), 0);

    QTRY_COMPARE(collector.recordCount(), 1);
    const QJsonObject r = collector.records().constFirst();
    QCOMPARE(r.value(QLatin1String("sink")).toString(), QStringLiteral("ga4"));
    QCOMPARE(r.value(QLatin1String("method")).toString(), QStringLiteral("POST"));
    QCOMPARE(r.value(QLatin1String("path")).toString(), QStringLiteral("/g/collect"));
    // GA4 data travels in the request's URL; the POST has an empty body.
    QCOMPARE(r.value(QLatin1String("rawBody")).toString(), QString());
    // This row must reach the collector byte for byte. "%2541" decodes once to "%41", as its tail
    // expects, whereas a second encoding would have sent "%252541". The rows with raw spaces or
    // accents cannot be held to this, since such bytes need encoding on the way.
    if (QByteArray(QTest::currentDataTag()) == "encoded values")
        QVERIFY2(r.value(QLatin1String("target")).toString().endsWith(QString::fromLatin1(query)),
                 qPrintable(r.value(QLatin1String("target")).toString()));

    // Values that change from run to run are placeholders; v, sct and seg are fixed. With the
    // twelve pairs of the worked example the full list has 20 entries.
    QJsonArray expected {pair(QStringLiteral("v"), QStringLiteral("2")),
                         pair(QStringLiteral("cid"), QStringLiteral("<uuid4>")),
                         pair(QStringLiteral("sid"), QStringLiteral("<number>")),
                         pair(QStringLiteral("sct"), QStringLiteral("1")),
                         pair(QStringLiteral("_p"), QStringLiteral("<number>")),
                         pair(QStringLiteral("_s"), QStringLiteral("<number>")),
                         pair(QStringLiteral("seg"), QStringLiteral("1")),
                         pair(QStringLiteral("_et"), QStringLiteral("<number>"))};
    for (const QJsonValue &p : tail)
        expected.append(p);
    QString why;
    QVERIFY2(pairsMatch(r.value(QLatin1String("pairs")).toArray(), expected, &why),
             qPrintable(why));
}

void TestTransportClient::ga4Session()
{
    Collector collector;
    QVERIFY(collector.start());
    qputenv("BREVANT_GA4_URL", collector.url("/g/collect"));
    qputenv("BREVANT_UA_URL", collector.url("/collect"));
    // The calls alternate between two live objects and mix in a UA hit. State kept per object
    // would show up as a different session or a counter that starts again at the second object.
    Transport first = createTransport();
    Transport second = createTransport();
    QVERIFY(first && second);
    QCOMPARE(sendGa4(first.get()), 0);
    QCOMPARE(sendGa4(second.get()), 0);
    QCOMPARE(sendUa(second.get()), 0);
    QCOMPARE(sendGa4(first.get()), 0);
    QTRY_COMPARE(collector.recordCount(), 4);

    // One session for the run: the objects share its id, count, page id and
    // hit counter, and every client id is the same.
    const QList<QJsonObject> records = collector.records();
    const QJsonObject p0 = records.at(0).value(QLatin1String("params")).toObject();
    const QString cid = p0.value(QLatin1String("cid")).toString();
    qlonglong lastHit = 0;
    for (const QJsonObject &r : records) {
        const QJsonObject p = r.value(QLatin1String("params")).toObject();
        QCOMPARE(p.value(QLatin1String("cid")).toString(), cid);
        // The UA record takes part in the client-id check above; the session fields that follow
        // belong to GA4 alone.
        if (r.value(QLatin1String("sink")).toString() != QLatin1String("ga4"))
            continue;
        for (const char *key : {"sid", "sct", "_p"})
            QCOMPARE(p.value(QLatin1String(key)), p0.value(QLatin1String(key)));
        // Strictly rising over both objects in the order of the calls. lastHit starts at 0, so the
        // first hit must carry at least 1.
        const qlonglong hit = p.value(QLatin1String("_s")).toString().toLongLong();
        QVERIFY2(hit > lastHit, "the hit counter rises");
        lastHit = hit;
        QVERIFY(p.value(QLatin1String("_et")).toString().toLongLong() >= 1);
    }
    // The session id is this run's start, in seconds since the epoch.
    const qlonglong sid = p0.value(QLatin1String("sid")).toString().toLongLong();
    // The upper bound also pins the unit: a value in milliseconds would be about a thousand times
    // too large and fail. The lower bound of one day leaves room for a slow run but not for a
    // constant.
    const qlonglong now = QDateTime::currentSecsSinceEpoch();
    QVERIFY(sid <= now && sid > now - 24 * 3600);
}

void TestTransportClient::bigData_data()
{
    QTest::addColumn<QByteArray>("json");

    QTest::newRow("report") << QByteArray(
        "{\"actions\":{\"core_func_name\":null,\"event_action\":\"Save\","
        "\"event_label1\":\"PDF\"},\"brand\":\"MacBookPro\",\"is_new\":1,"
        "\"phone\":\"555-123\",\"product\":\"DemoApp\"}");
    QTest::newRow("non-ASCII and escapes")
        << QString::fromUtf8("{\"a\":\"Grüße & <Tabs>\\t \\\"quoted\\\" %41 #1\",\"b\":[1,2]}")
               .toUtf8();
    // Builds {"labels":["0","1", and so on up to "19999"]}, which comes to 148,902 bytes, so the
    // body does not fit into one small write. The first entry gets no comma.
    QByteArray large("{\"labels\":[");
    for (int i = 0; i < 20000; ++i)
        large += (i ? ",\"" : "\"") + QByteArray::number(i) + '"';
    large += "]}";
    QTest::newRow("large document") << large;
}

void TestTransportClient::bigData()
{
    QFETCH(QByteArray, json);

    Collector collector;
    QVERIFY(collector.start());
    // The endpoint has a query of its own. It must stay in the request: target is compared with
    // it, path without it.
    qputenv("BREVANT_BIGDATA_URL", collector.url("/report/v1?src=qra"));
    Transport obj = createTransport();
    QVERIFY(obj);
    QCOMPARE(obj->sendBigData(json.constData()), 0);

    QTRY_COMPARE(collector.recordCount(), 1);
    const QJsonObject r = collector.records().constFirst();
    QCOMPARE(r.value(QLatin1String("sink")).toString(), QStringLiteral("bigdata"));
    QCOMPARE(r.value(QLatin1String("method")).toString(), QStringLiteral("POST"));
    QCOMPARE(r.value(QLatin1String("path")).toString(), QStringLiteral("/report/v1"));
    QCOMPARE(r.value(QLatin1String("target")).toString(), QStringLiteral("/report/v1?src=qra"));
    QVERIFY(r.value(QLatin1String("contentType"))
                .toString()
                .startsWith(QLatin1String("application/json")));
    // The raw text is compared as well as the parsed object, since two documents that differ in
    // spacing, escapes or key order would still parse to equal objects.
    QCOMPARE(r.value(QLatin1String("rawBody")).toString(), QString::fromUtf8(json));
    QCOMPARE(r.value(QLatin1String("body")), QJsonDocument::fromJson(json).object());
}

void TestTransportClient::originHeaders()
{
    // Read as the service reads them: what its store keeps of each document.
    QTemporaryDir storeDir;
    QVERIFY(storeDir.isValid());
    const QString store = storeDir.filePath(QStringLiteral("store.db"));
    Collector collector;
    QVERIFY(collector.start({QStringLiteral("--store"), QStringLiteral("sqlite:") + store}));
    qputenv("BREVANT_UA_URL", collector.url("/collect"));
    qputenv("BREVANT_BIGDATA_URL", collector.url("/bigdata"));
    {
        // This object is destroyed before the second one is created, so a run id that lived in the
        // object would differ between the two documents.
        Transport first = createTransport();
        QVERIFY(first);
        QCOMPARE(sendUa(first.get()), 0);
        QCOMPARE(first->sendBigData("{\"actions\":{\"event_category\":\"first\"}}"), 0);
    }
    Transport second = createTransport();
    QVERIFY(second);
    QCOMPARE(second->sendBigData("{\"actions\":{\"event_category\":\"second\"}}"), 0);
    QTRY_COMPARE(collector.recordCount(), 3);
    const QString cid = collector.records()
                            .constFirst()
                            .value(QLatin1String("params"))
                            .toObject()
                            .value(QLatin1String("cid"))
                            .toString();

    QStringList stored;
    {
        // The database and the query have to be gone before removeDatabase() below, as Qt
        // otherwise warns that the connection is still in use. The block ends their lives in time.
        QSqlDatabase db
            = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("origin"));
        db.setDatabaseName(store);
        QVERIFY(db.open());
        QSqlQuery query(db);
        // The sort puts "first" before "second", so the rows can be compared by position.
        QVERIFY(
            query.exec(QStringLiteral("SELECT category || '|' || installation_id || '|' || run_id"
                                      " FROM documents ORDER BY category")));
        while (query.next())
            stored += query.value(0).toString();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("origin"));
    // Three requests arrive but two documents are stored: the UA hit serves here to learn the
    // client id and leaves no row in this table.
    QCOMPARE(stored.size(), 2);
    // The installation is GA's cid; the run is one for every object of the process.
    const QString run = stored.at(0).section(QLatin1Char('|'), 2);
    QVERIFY2(QRegularExpression(kUuidV4Pattern).match(run).hasMatch(), qPrintable(run));
    QVERIFY(run != cid);
    QCOMPARE(stored,
             (QStringList {QStringLiteral("first|%1|%2").arg(cid, run),
                           QStringLiteral("second|%1|%2").arg(cid, run)}));
}

void TestTransportClient::keepAlive()
{
    Collector collector;
    QVERIFY(collector.start());
    qputenv("BREVANT_UA_URL", collector.url("/collect"));
    qputenv("BREVANT_GA4_URL", collector.url("/g/collect"));
    qputenv("BREVANT_BIGDATA_URL", collector.url("/bigdata"));
    Transport obj = createTransport();
    QVERIFY(obj);

    // Nine requests in turn, three for each sink. The three endpoints share one host and port, so
    // a single connection can carry them all; the collector's connection number in each record
    // shows whether it did.
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(sendUa(obj.get()), 0);
        QCOMPARE(sendGa4(obj.get()), 0);
        QCOMPARE(sendBig(obj.get()), 0);
    }
    QTRY_COMPARE(collector.recordCount(), 9);
    const QList<QJsonObject> records = collector.records();
    const int connection = records.constFirst().value(QLatin1String("connection")).toInt();
    for (const QJsonObject &r : records)
        QCOMPARE(r.value(QLatin1String("connection")).toInt(), connection);
}

void TestTransportClient::twoThreads()
{
    Collector collector;
    // Just the GA4 answers are held back, for three seconds. UA and big-data calls pass the same
    // proxy without delay, so any wait they show comes from the library.
    QVERIFY(collector.start(
        {}, [](FaultProxy &faults) { faults.setDelay(FaultProxy::Sink::Ga4, 3000); }));
    qputenv("BREVANT_UA_URL", collector.url("/collect"));
    qputenv("BREVANT_GA4_URL", collector.url("/g/collect"));
    qputenv("BREVANT_BIGDATA_URL", collector.url("/bigdata"));
    Transport obj = createTransport();
    QVERIFY(obj);

    // A slow call in a worker thread must not hold up the host's thread.
    std::atomic<int> slowResult {-1};
    std::unique_ptr<QThread> worker(
        makeThread([&obj, &slowResult] { slowResult = sendGa4(obj.get()); }));
    worker->start();
    // Once the record is there the worker's request is on its way and its handle is taken.
    // Starting the host's calls earlier could let them finish before the worker had begun, and the
    // test would prove nothing.
    QTRY_COMPARE(collector.recordCount(), 1);
    QCOMPARE(sendUa(obj.get()), 0);
    QCOMPARE(sendBig(obj.get()), 0);
    // Both host calls are over while the worker still waits for its delayed answer; with one lock
    // held for the whole transfer they could not have returned first.
    QVERIFY2(!worker->isFinished(), "the host's calls waited for the worker's transfer");
    QVERIFY(worker->wait(10000));
    QCOMPARE(slowResult.load(), 0);

    // Both threads at once, many calls each: every one arrives, and the two
    // connections of the first round carry them all.
    const int rounds = 10;
    // Failures are counted and checked later in the test's thread, because a failed QCOMPARE in a
    // worker would end the lambda and not the test.
    std::atomic<int> failures {0};
    auto loop = [&obj, &failures] {
        for (int i = 0; i < rounds; ++i) {
            if (sendUa(obj.get()) != 0 || sendBig(obj.get()) != 0)
                ++failures;
        }
    };
    std::unique_ptr<QThread> a(makeThread(loop));
    std::unique_ptr<QThread> b(makeThread(loop));
    a->start();
    b->start();
    QVERIFY(a->wait(60000));
    QVERIFY(b->wait(60000));
    QCOMPARE(failures.load(), 0);
    // Three requests from the first part plus two threads of ten rounds with two calls each make
    // 43.
    QTRY_COMPARE(collector.recordCount(), 3 + 4 * rounds);

    QSet<int> connections;
    for (const QJsonObject &r : collector.records())
        connections.insert(r.value(QLatin1String("connection")).toInt());
    // The set covers the first part as well: one connection for the worker's call, one for the
    // host's, and none added later although both threads kept sending.
    QCOMPARE(connections.size(), 2);
}

void TestTransportClient::failures_data()
{
    QTest::addColumn<QString>("fault"); // "refused": nothing listens
    QTest::addColumn<int>("value"); // the status of "fail", the ms of "delay"
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<bool>("recovers"); // the next call goes through

    const QString ua = QStringLiteral("ua");
    const QString ga4 = QStringLiteral("ga4");
    const QString big = QStringLiteral("bigdata");
    const QString fail = QStringLiteral("fail");
    const QString close = QStringLiteral("close");

    // Nothing will ever listen on this port, so there is no recovery to test. The rows with a
    // fault for a single request do expect the next call to pass.
    QTest::newRow("refused port") << QStringLiteral("refused") << 0 << ua << 3000 << false;
    QTest::newRow("UA 500") << fail << 500 << ua << 3000 << true;
    QTest::newRow("GA4 503") << fail << 503 << ga4 << 3000 << true;
    QTest::newRow("big-data 500") << fail << 500 << big << 3000 << true;
    QTest::newRow("UA 404") << fail << 404 << ua << 3000 << true;
    QTest::newRow("GA4 302, not followed") << fail << 302 << ga4 << 3000 << true;
    QTest::newRow("closed without answer") << close << 0 << ua << 3000 << true;
    QTest::newRow("answer not HTTP") << QStringLiteral("garbage") << 0 << ga4 << 3000 << true;
    QTest::newRow("big-data closed without answer") << close << 0 << big << 3000 << true;
    // The delay of eight seconds is far beyond the 500 ms allowed, so the bound in failures()
    // shows who ended the call. The delay carries no count, unlike the other faults, and is not
    // expected to clear for a second call.
    QTest::newRow("answer later than the timeout")
        << QStringLiteral("delay") << 8000 << ua << 500 << false;
}

void TestTransportClient::failures()
{
    QFETCH(QString, fault);
    QFETCH(int, value);
    QFETCH(QString, kind);
    QFETCH(int, timeoutMs);
    QFETCH(bool, recovers);

    Collector collector;
    quint16 port = 0;
    if (fault == QLatin1String("refused")) {
        // A port that was free a moment ago and has no listener now.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        port = server.serverPort();
        server.close();
    } else {
        // The fault is tied to the sink under test, except for the delay, which applies to any of
        // them.
        const FaultProxy::Sink sink = kind == QLatin1String("ua") ? FaultProxy::Sink::Ua
            : kind == QLatin1String("ga4")                        ? FaultProxy::Sink::Ga4
                                                                  : FaultProxy::Sink::Bigdata;
        QVERIFY(collector.start({}, [&](FaultProxy &faults) {
            if (fault == QLatin1String("fail"))
                faults.failNext(sink, value, 1);
            else if (fault == QLatin1String("close"))
                faults.closeNext(sink, 1);
            else if (fault == QLatin1String("garbage"))
                faults.garbageNext(sink, 1);
            else
                faults.setDelay(FaultProxy::Sink::Any, value);
        }));
        port = collector.port();
    }
    const QByteArray base = "http://127.0.0.1:" + QByteArray::number(port);
    qputenv("BREVANT_UA_URL", base + "/collect");
    qputenv("BREVANT_GA4_URL", base + "/g/collect");
    qputenv("BREVANT_BIGDATA_URL", base + "/bigdata");
    qputenv("BREVANT_TIMEOUT_MS", QByteArray::number(timeoutMs));
    Transport obj = createTransport();
    QVERIFY(obj);

    // A row with 3000 ms must fail within 5500 ms, and the late answer with its 500 ms within 3000
    // ms, well before the server would have replied.
    QElapsedTimer timer;
    timer.start();
    // The fault covers one request. Had the library quietly repeated the call, the second attempt
    // would have gone through and returned 0 here.
    QVERIFY(sendKind(obj.get(), kind) != 0);
    // Bounded by the timeout (with room for a loaded machine), not by the server.
    QVERIFY2(timer.elapsed() < timeoutMs + 2500, qPrintable(QString::number(timer.elapsed())));

    if (recovers) {
        // The handle that saw the failure serves the next call.
        QCOMPARE(sendKind(obj.get(), kind), 0);
        // The proxy dealt with the first request itself, so the collector knows of the second
        // alone. Together with one counted fault this shows exactly two requests for two calls.
        QTRY_COMPARE(collector.recordCount(), 1);
        QCOMPARE(collector.faultedCount(), 1);
    }
}

// Plain HTTP is accepted for loopback, as the other tests use it, and refused for anything else, a
// private network included. The remaining rows are values that cannot be used as a URL for a sink;
// each has to make the call fail without opening a connection.
void TestTransportClient::refusedWithoutTraffic_data()
{
    QTest::addColumn<QByteArray>("variable"); // empty: none set
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QString>("kind");

    QTest::newRow("no big-data endpoint")
        << QByteArray() << QByteArray() << QStringLiteral("bigdata");
    QTest::newRow("UA over plain HTTP elsewhere")
        << QByteArray("BREVANT_UA_URL") << QByteArray("http://example.com/collect")
        << QStringLiteral("ua");
    QTest::newRow("GA4 over plain HTTP, private address")
        << QByteArray("BREVANT_GA4_URL") << QByteArray("http://10.0.0.1/g/collect")
        << QStringLiteral("ga4");
    QTest::newRow("big-data over plain HTTP elsewhere")
        << QByteArray("BREVANT_BIGDATA_URL") << QByteArray("http://example.com/report")
        << QStringLiteral("bigdata");
    QTest::newRow("credentials in the URL")
        << QByteArray("BREVANT_UA_URL") << QByteArray("https://user:pw@example.com/collect")
        << QStringLiteral("ua");
    QTest::newRow("another scheme")
        << QByteArray("BREVANT_GA4_URL") << QByteArray("ftp://127.0.0.1/g/collect")
        << QStringLiteral("ga4");
    // Set but unusable: the sink is off, the default endpoint is never used.
    QTest::newRow("UA set empty") << QByteArray("BREVANT_UA_URL") << QByteArray("")
                                  << QStringLiteral("ua");
    QTest::newRow("GA4 set to off")
        << QByteArray("BREVANT_GA4_URL") << QByteArray("off") << QStringLiteral("ga4");
    QTest::newRow("UA with a typo in the scheme")
        << QByteArray("BREVANT_UA_URL") << QByteArray("htps://127.0.0.1/collect")
        << QStringLiteral("ua");
    QTest::newRow("GA4 with a leading space")
        << QByteArray("BREVANT_GA4_URL") << QByteArray(" https://127.0.0.1/g/collect")
        << QStringLiteral("ga4");
    QTest::newRow("UA on port 0") << QByteArray("BREVANT_UA_URL")
                                  << QByteArray("https://127.0.0.1:0/collect")
                                  << QStringLiteral("ua");
    QTest::newRow("GA4 on port 99999")
        << QByteArray("BREVANT_GA4_URL") << QByteArray("https://127.0.0.1:99999/g/collect")
        << QStringLiteral("ga4");
    QTest::newRow("UA with a fragment")
        << QByteArray("BREVANT_UA_URL") << QByteArray("https://127.0.0.1/collect#top")
        << QStringLiteral("ua");
    QTest::newRow("GA4 with a non-ASCII host")
        << QByteArray("BREVANT_GA4_URL") << QString::fromUtf8("https://bücher.example/g").toUtf8()
        << QStringLiteral("ga4");
    QTest::newRow("big data set to a word")
        << QByteArray("BREVANT_BIGDATA_URL") << QByteArray("none") << QStringLiteral("bigdata");
}

void TestTransportClient::refusedWithoutTraffic()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, url);
    QFETCH(QString, kind);

    // The row without a variable relies on there being no endpoint at all, which a URL set at
    // build time would change.
    if (kind == QLatin1String("bigdata") && variable.isEmpty()
        && !QByteArray(QRA_BIGDATA_URL).isEmpty())
        QSKIP("this build has a big-data endpoint of its own");

    // Every proxy points here: anything the library sent would knock.
    QTcpServer proxy;
    QVERIFY(proxy.listen(QHostAddress::LocalHost));
    const QByteArray proxyUrl = "http://127.0.0.1:" + QByteArray::number(proxy.serverPort());
    // The variables cover both schemes in each spelling libcurl reads, and init() has removed the
    // no_proxy exceptions. A request to an outside host would therefore show up at this listener
    // and not leave the machine.
    for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        qputenv(name, proxyUrl);
    if (!variable.isEmpty())
        qputenv(variable.constData(), url);
    // The timeout is twice the 500 ms allowed below, so a call that tried the network and ran into
    // the timeout is told apart from one refused at once.
    qputenv("BREVANT_TIMEOUT_MS", "1000");
    Transport obj = createTransport();
    QVERIFY(obj);

    QElapsedTimer timer;
    timer.start();
    QVERIFY(sendKind(obj.get(), kind) != 0);
    QVERIFY2(timer.elapsed() < 500, "the call must fail at once");
    // Gives a connection that is still on its way 200 ms to appear; false means none came.
    QVERIFY(!proxy.waitForNewConnection(200));
}

void TestTransportClient::oversizedQuery()
{
    Collector collector;
    QVERIFY(collector.start());
    qputenv("BREVANT_GA4_URL", collector.url("/g/collect"));
    Transport obj = createTransport();
    QVERIFY(obj);
    // Creates a handle that has already worked, so the failure below happens on a handle in use
    // and not on a fresh one.
    QCOMPARE(sendGa4(obj.get()), 0);

    // libcurl takes no URL this long: the call fails at once, nothing is
    // sent, and the handle serves the next call.
    const QByteArray query = "&tid=g4&ep.x=" + QByteArray(9 * 1000 * 1000, 'a');
    // libcurl limits a string option to 8,000,000 bytes, and this query alone has 9,000,013. The
    // failure has to be noticed when the URL is set; performing the transfer regardless could
    // repeat the previous URL.
    QVERIFY(obj->sendGa4Hit(query.constData()) != 0);
    QCOMPARE(sendGa4(obj.get()), 0);
    // Two records for three calls: the one in the middle sent nothing, not even a shortened query.
    QTRY_COMPARE(collector.recordCount(), 2);
}

void TestTransportClient::loopbackWithoutProxy_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("secure");

    // Each row sets a single variable, so a failure names the one that was obeyed. The hosts cover
    // loopback by address and by name.
    QTest::newRow("http_proxy") << QByteArray("http_proxy") << QByteArray("127.0.0.1") << false;
    QTest::newRow("ALL_PROXY") << QByteArray("ALL_PROXY") << QByteArray("127.0.0.1") << false;
    QTest::newRow("all_proxy, localhost")
        << QByteArray("all_proxy") << QByteArray("localhost") << false;

    QTest::newRow("https_proxy, HTTPS")
        << QByteArray("https_proxy") << QByteArray("localhost") << true;
}

void TestTransportClient::loopbackWithoutProxy()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, host);
    QFETCH(bool, secure);
    if (secure && !mHaveCerts)
        QSKIP("openssl could not make the test certificates");

    // The proxy is a trap: whatever reaches it leaves the machine in a real setting.
    QTcpServer proxy;
    QVERIFY(proxy.listen(QHostAddress::LocalHost));
    qputenv(variable.constData(), "http://127.0.0.1:" + QByteArray::number(proxy.serverPort()));
    QStringList args;
    if (secure) {
        // The self-signed certificate goes to the collector and, through BREVANT_CA_FILE, to the
        // client as its own trust anchor.
        args << QStringLiteral("--cert") << mCertDir.filePath(QStringLiteral("local.crt"))
             << QStringLiteral("--key") << mCertDir.filePath(QStringLiteral("local.key"));
        qputenv("BREVANT_CA_FILE",
                QFile::encodeName(mCertDir.filePath(QStringLiteral("local.crt"))));
    }
    Collector collector;
    QVERIFY(collector.start(args));
    const char *scheme = secure ? "https" : "http";
    qputenv("BREVANT_UA_URL", collector.url("/collect", scheme, host.constData()));
    qputenv("BREVANT_GA4_URL", collector.url("/g/collect", scheme, host.constData()));
    qputenv("BREVANT_BIGDATA_URL", collector.url("/bigdata", scheme, host.constData()));
    qputenv("BREVANT_TIMEOUT_MS", "3000");
    Transport obj = createTransport();
    QVERIFY(obj);

    QCOMPARE(sendUa(obj.get()), 0);
    QCOMPARE(sendGa4(obj.get()), 0);
    QCOMPARE(sendBig(obj.get()), 0);
    QTRY_COMPARE(collector.recordCount(), 3);
    // The first check finds a connection that was accepted during the calls, the second waits
    // briefly for one that comes late.
    QVERIFY(!proxy.hasPendingConnections());
    QVERIFY(!proxy.waitForNewConnection(100));
}

void TestTransportClient::https_data()
{
    QTest::addColumn<QString>("served"); // certificate the collector presents
    QTest::addColumn<QString>("trusted"); // BREVANT_CA_FILE; empty: none
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("ok");

    const QString local = QStringLiteral("local");
    const QString other = QStringLiteral("other");
    QTest::newRow("self-signed, not trusted")
        << local << QString() << QByteArray("localhost") << false;
    QTest::newRow("trusted, by name") << local << local << QByteArray("localhost") << true;
    QTest::newRow("trusted, by address") << local << local << QByteArray("127.0.0.1") << true;
    // The chain is trusted in this row, so the refusal can come from the host name alone. The next
    // row is the reverse: the name fits, the trust does not.
    QTest::newRow("trusted, name does not match")
        << other << other << QByteArray("localhost") << false;
    QTest::newRow("another certificate trusted")
        << local << other << QByteArray("localhost") << false;
    // caFile() turns this name into the path of a certificate that was never made, so the variable
    // is set but leads nowhere.
    QTest::newRow("CA file missing")
        << local << QStringLiteral("missing") << QByteArray("localhost") << false;
    // Only the readable certificates of the file count; one bad block costs
    // nothing else.
    QTest::newRow("malformed block before the certificate")
        << local << QStringLiteral("malformed+local") << QByteArray("localhost") << true;
    QTest::newRow("malformed block after the certificate")
        << local << QStringLiteral("local+malformed") << QByteArray("localhost") << true;
    QTest::newRow("block that is no certificate, then the certificate")
        << local << QStringLiteral("notcert+local") << QByteArray("localhost") << true;
    QTest::newRow("certificate, then a block cut short")
        << local << QStringLiteral("local+cut") << QByteArray("localhost") << true;
    QTest::newRow("only a malformed block")
        << local << QStringLiteral("malformed") << QByteArray("localhost") << false;
    // Not a regular file: an invalid setting, read without blocking.
    QTest::newRow("CA file is a FIFO")
        << local << QStringLiteral("fifo") << QByteArray("localhost") << false;
}

void TestTransportClient::https()
{
    QFETCH(QString, served);
    QFETCH(QString, trusted);
    QFETCH(QByteArray, host);
    QFETCH(bool, ok);
    if (!mHaveCerts)
        QSKIP("openssl could not make the test certificates");

    Collector collector;
    QVERIFY(collector.start(
        {QStringLiteral("--cert"), mCertDir.filePath(served + QStringLiteral(".crt")),
         QStringLiteral("--key"), mCertDir.filePath(served + QStringLiteral(".key"))}));
    qputenv("BREVANT_UA_URL", collector.url("/collect", "https", host.constData()));
    qputenv("BREVANT_GA4_URL", collector.url("/g/collect", "https", host.constData()));
    qputenv("BREVANT_BIGDATA_URL", collector.url("/bigdata", "https", host.constData()));
    qputenv("BREVANT_TIMEOUT_MS", "5000");
    // Left unset for an empty name, which differs from pointing it at a missing file; both cases
    // have a row.
    if (!trusted.isEmpty())
        qputenv("BREVANT_CA_FILE", QFile::encodeName(caFile(trusted)));
    Transport obj = createTransport();
    QVERIFY(obj);

    if (ok) {
        QCOMPARE(sendUa(obj.get()), 0);
        QCOMPARE(sendGa4(obj.get()), 0);
        QCOMPARE(sendBig(obj.get()), 0);
        QTRY_COMPARE(collector.recordCount(), 3);
        const QList<QJsonObject> records = collector.records();
        // Each call returned before the next one started, so the records lie in the order of the
        // calls.
        QCOMPARE(records.at(0).value(QLatin1String("sink")).toString(), QStringLiteral("ua"));
        QCOMPARE(records.at(1).value(QLatin1String("sink")).toString(), QStringLiteral("ga4"));
        QCOMPARE(records.at(2).value(QLatin1String("sink")).toString(), QStringLiteral("bigdata"));
    } else {
        // A refused certificate must fail the call, and the empty record list below shows that the
        // data was held back and not sent before the check.
        QVERIFY(sendUa(obj.get()) != 0);
        QVERIFY(sendBig(obj.get()) != 0);
        // The request never left the client.
        QCOMPARE(collector.recordCount(), 0);
    }
}

// BREVANT_CA_FILE for an https_data row: a certificate's name, or several
// joined by '+' into one file, where "malformed" is a block of bad base64,
// "notcert" one of good base64 that is no certificate and "cut" a block
// without its end; "fifo" is a named pipe nobody writes to.
QString TestTransportClient::caFile(const QString &recipe)
{
    // A plain name is a file from makeCertificate() and is used as it is. "notcert" and "cut" have
    // a meaning just inside a recipe with '+'; alone they would be taken for the name of a .crt
    // file here.
    if (!recipe.contains(QLatin1Char('+')) && recipe != QLatin1String("malformed")
        && recipe != QLatin1String("fifo"))
        return mCertDir.filePath(recipe + QStringLiteral(".crt"));
    const QString path = mCertDir.filePath(
        QString(recipe).replace(QLatin1Char('+'), QLatin1Char('_')) + QStringLiteral(".pem"));
    // mkfifo() fails when the path exists, so a leftover of the same recipe has to go first.
    // "local+cut" is stored as local_cut.pem.
    QFile::remove(path);
    if (recipe == QLatin1String("fifo")) {
        // Opening a FIFO for reading normally blocks until a writer comes, and none ever does. A
        // library that opened it that way would hang the test instead of failing the call.
        if (::mkfifo(QFile::encodeName(path).constData(), 0600) != 0)
            qWarning("mkfifo failed");
        return path;
    }
    QByteArray pem;
    for (const QString &part : recipe.split(QLatin1Char('+'))) {
        if (part == QLatin1String("malformed")) {
            pem += "-----BEGIN CERTIFICATE-----\nMIIB!!not*base64~~\n-----END CERTIFICATE-----\n";
        } else if (part == QLatin1String("notcert")) {
            // 300 equal bytes become 400 characters of valid base64, so decoding succeeds and the
            // block fails later, when it is read as a certificate.
            pem += "-----BEGIN CERTIFICATE-----\n" + QByteArray(300, 'A').toBase64()
                + "\n-----END CERTIFICATE-----\n";
        } else if (part == QLatin1String("cut")) {
            pem += "-----BEGIN CERTIFICATE-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA\n";
        } else {
            // The parts are added in the order of the recipe, which lets a bad block stand before
            // or after the good one.
            QFile cert(mCertDir.filePath(part + QStringLiteral(".crt")));
            if (cert.open(QIODevice::ReadOnly))
                pem += cert.readAll();
        }
    }
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(pem);
    return path;
}

void TestTransportClient::clientId_data()
{
    QTest::addColumn<QByteArray>("existing"); // file content before; empty: no file; "<fifo>"
    QTest::addColumn<int>("existingMode"); // of the file and of the brevant folder before
    QTest::addColumn<bool>("storable");
    QTest::addColumn<QString>("expected"); // empty: a fresh id

    // The file ends with a newline, the expected id does not: the library has to cut it off before
    // the id goes on the wire.
    const QByteArray kept("0f8e1c2a-3b4d-4e5f-8a6b-7c8d9e0f1a2b\n");
    const QString keptId = QStringLiteral("0f8e1c2a-3b4d-4e5f-8a6b-7c8d9e0f1a2b");
    QTest::newRow("fresh") << QByteArray() << 0700 << true << QString();
    QTest::newRow("kept from before") << kept << 0600 << true << keptId;
    // Written under a lax umask (or by hand): the id stays, the file and
    // folder become private.
    QTest::newRow("kept, readable by others") << kept << 0644 << true << keptId;
    QTest::newRow("kept, writable by all") << kept << 0666 << true << keptId;
    QTest::newRow("unreadable content replaced")
        << QByteArray("not an id") << 0600 << true << QString();
    // Not a regular file: missing, and never waited for.
    QTest::newRow("a FIFO in the file's place")
        << QByteArray("<fifo>") << 0600 << true << QString();
    QTest::newRow("nowhere to store it") << QByteArray() << 0700 << false << QString();
}

void TestTransportClient::clientId()
{
    QFETCH(QByteArray, existing);
    QFETCH(int, existingMode);
    QFETCH(bool, storable);
    QFETCH(QString, expected);

    // The laxest umask: whatever the library creates must be private anyway.
    const mode_t umaskBefore = ::umask(0);
    // The mask belongs to the whole process. The guard restores it on the early returns of failed
    // checks too, so the tests that follow are not affected.
    const auto restoreUmask = qScopeGuard([umaskBefore] { ::umask(umaskBefore); });
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QString config = home.filePath(QStringLiteral("config"));
    if (storable) {
        QVERIFY(QDir().mkpath(config + QStringLiteral("/brevant")));
    } else {
        // A regular file where the folder would have to be.
        QFile blocker(config);
        // Opening for writing is enough to create the empty file. No folder can be made below it,
        // even by root, which removing permissions would not guarantee.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    const QString idFile = config + QStringLiteral("/brevant/client-id");
    const QByteArray idPath = QFile::encodeName(idFile);
    if (existing == "<fifo>") {
        QCOMPARE(::mkfifo(idPath.constData(), mode_t(existingMode)), 0);
    } else if (!existing.isEmpty()) {
        QFile f(idFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(existing);
        f.close();
        // Sets the mode of the row explicitly, because the mode a new file gets from QFile is not
        // the one under test.
        QCOMPARE(::chmod(idPath.constData(), mode_t(existingMode)), 0);
    }
    // The folder gets the same group and other bits as the file, and always full rights for the
    // owner, who must be able to enter it: 0644 becomes 0744 and 0666 becomes 0766. The checks at
    // the end expect 0700 again.
    if (storable)
        QCOMPARE(::chmod(QFile::encodeName(config + QStringLiteral("/brevant")).constData(),
                         mode_t(existingMode | 0700)),
                 0);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));

    Collector collector;
    QVERIFY(collector.start());
    qputenv("BREVANT_UA_URL", collector.url("/collect"));
    qputenv("BREVANT_GA4_URL", collector.url("/g/collect"));
    {
        // The first object is gone before the second is made, so the id has to come from the file
        // or from the process. Where nothing can be stored, the equality below shows that the
        // process keeps it.
        Transport first = createTransport();
        QVERIFY(first);
        QCOMPARE(sendUa(first.get()), 0);
    }
    Transport second = createTransport();
    QVERIFY(second);
    QCOMPARE(sendGa4(second.get()), 0);
    QTRY_COMPARE(collector.recordCount(), 2);

    const QList<QJsonObject> records = collector.records();
    const QString cid = records.at(0)
                            .value(QLatin1String("params"))
                            .toObject()
                            .value(QLatin1String("cid"))
                            .toString();
    QVERIFY2(QRegularExpression(kUuidV4Pattern).match(cid).hasMatch(), qPrintable(cid));
    QCOMPARE(records.at(1).value(QLatin1String("params")).toObject().value(QLatin1String("cid")),
             QJsonValue(cid));
    if (!expected.isEmpty())
        QCOMPARE(cid, expected);

    if (!storable) {
        QVERIFY(!QFileInfo::exists(idFile));
        return;
    }
    QFile f(idFile);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The id on the wire and the id in the file must agree, or the next run would report as
    // another installation.
    QCOMPARE(QString::fromLatin1(f.readAll().trimmed()), cid);
    // Created or kept by the library: private to the user.
    struct stat st;
    QCOMPARE(::stat(idPath.constData(), &st), 0);
    // For the FIFO row this shows that the pipe was replaced by a real file. The mask 07777 below
    // drops the file type and keeps the permission bits with the set-id and sticky bits, so none
    // of those may be set either.
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QCOMPARE(::stat(QFile::encodeName(config + QStringLiteral("/brevant")).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0700));
    // No temporary file is left beside it.
    QCOMPARE(QDir(config + QStringLiteral("/brevant")).entryList(QDir::Files | QDir::Hidden),
             QStringList {QStringLiteral("client-id")});
}

void TestTransportClient::cancelledTransfer()
{
    Collector collector;
    QVERIFY(collector.start(
        {}, [](FaultProxy &faults) { faults.setDelay(FaultProxy::Sink::Ua, 4000); }));
    qputenv("BREVANT_UA_URL", collector.url("/collect"));
    qputenv("BREVANT_GA4_URL", collector.url("/g/collect"));
    // The handle of the cancelled transfer is abandoned on purpose, with what
    // it holds: neither the object's first handle nor the worker's allocations
    // count as leaks.
    LEAK_CHECK_OFF();
    // A raw pointer and not a Transport, because the result and the duration of the destruction
    // are checked at the end.
    ExportObj *obj = CreateExportObj();
    LEAK_CHECK_ON();
    QVERIFY(obj);

    // The host ends its worker thread (QThread::terminate) while the worker
    // waits for the collector's answer.
    std::unique_ptr<QThread> worker(makeThread([obj] {
        // Called in the worker itself, since the switch counts for one thread. Nothing turns it on
        // again: the thread is ended inside sendUa().
        LEAK_CHECK_OFF();
        sendUa(obj);
    }));
    worker->start();
    // The record shows that the request has arrived while its answer is held for four seconds.
    // Termination then hits a transfer that is waiting, and not one that has yet to start or is
    // already over.
    QTRY_COMPARE(collector.recordCount(), 1);
    worker->terminate();
    // terminate() merely asks for the end. The thread must have stopped before the object is used
    // again and before the QThread is destroyed.
    QVERIFY(worker->wait(5000));

    // The object still serves, on a handle other than the abandoned one, and
    // from another thread too.
    QCOMPARE(sendGa4(obj), 0);
    std::atomic<int> result {-1};
    std::unique_ptr<QThread> other(makeThread([obj, &result] { result = sendGa4(obj); }));
    other->start();
    QVERIFY(other->wait(10000));
    QCOMPARE(result.load(), 0);
    // The cancelled UA hit, which had reached the collector, and the two GA4 hits. The first GA4
    // hit must have come over a new connection, since the old one belongs to the abandoned
    // transfer.
    QTRY_COMPARE(collector.recordCount(), 3);
    const QList<QJsonObject> records = collector.records();
    QVERIFY(records.at(1).value(QLatin1String("connection"))
            != records.at(0).value(QLatin1String("connection")));

    QElapsedTimer timer;
    // Destruction has to finish within two seconds and so must not wait for a transfer whose
    // thread no longer exists.
    timer.start();
    QCOMPARE(DestroyExportObj(obj), 0);
    QVERIFY(timer.elapsed() < 2000);
}

void TestTransportClient::noSigpipe_data()
{
    QTest::addColumn<bool>("secure");
    QTest::newRow("http") << false;
    QTest::newRow("https") << true;
}

void TestTransportClient::noSigpipe()
{
    QFETCH(bool, secure);
    if (secure && !mHaveCerts)
        QSKIP("openssl could not make the test certificates");

    Collector collector;
    QStringList args;
    if (secure)
        args << QStringLiteral("--cert") << mCertDir.filePath(QStringLiteral("local.crt"))
             << QStringLiteral("--key") << mCertDir.filePath(QStringLiteral("local.key"));
    QVERIFY(collector.start(args));
    qputenv("BREVANT_BIGDATA_URL",
            collector.url("/bigdata", secure ? "https" : "http", "localhost"));
    qputenv("BREVANT_CA_FILE", QFile::encodeName(mCertDir.filePath(QStringLiteral("local.crt"))));
    Transport obj = createTransport();
    QVERIFY(obj);

    // Qt's process handling ignores SIGPIPE for the whole process; count it instead.
    struct sigaction counting
    {
    };
    struct sigaction previous
    {
    };
    // Installed after the collector has started, because starting a process makes Qt set its own
    // disposition for the signal and would overwrite this handler.
    counting.sa_handler = countSigpipe;
    sigemptyset(&counting.sa_mask);
    QCOMPARE(sigaction(SIGPIPE, &counting, &previous), 0);
    // The counter is global and both rows use it, so each starts from 0.
    gSigpipeCount = 0;

    // Larger than the collector takes: it answers 400 at once and closes while
    // the body is still being written, so the writes hit a closed connection.
    QByteArray json(17 * 1024 * 1024 + 1, ' ');
    // With the braces at both ends the 17,825,793 bytes are a valid, empty JSON object padded with
    // spaces, so the size is what the collector objects to and not the syntax.
    json[0] = '{';
    json[json.size() - 1] = '}';
    const int result = obj->sendBigData(json.constData());
    // The count is copied and the old handler put back before anything is checked. A failed check
    // returns at once and would otherwise leave the counting handler in place for the rest of the
    // process.
    const int sigpipes = gSigpipeCount;
    sigaction(SIGPIPE, &previous, nullptr);

    QVERIFY(result != 0);
    QCOMPARE(sigpipes, 0);
    // The connection is gone, the object is not.
    QCOMPARE(sendBig(obj.get()), 0);
}

void TestTransportClient::noKeyLog()
{
    if (!mHaveCerts)
        QSKIP("openssl could not make the test certificates");
    // libcurl reads SSLKEYLOGFILE once per process: the call runs in a child.
    Collector collector;
    QVERIFY(
        collector.start({QStringLiteral("--cert"), mCertDir.filePath(QStringLiteral("local.crt")),
                         QStringLiteral("--key"), mCertDir.filePath(QStringLiteral("local.key"))}));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString keyLog = dir.filePath(QStringLiteral("keys.log"));
    // The child starts with the environment init() has cleaned, including the temporary
    // configuration folder, and gets the settings it needs on top. The test process itself never
    // sees the key log variable.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("SSLKEYLOGFILE"), keyLog);
    environment.insert(QStringLiteral("BREVANT_BIGDATA_URL"),
                       QString::fromLatin1(collector.url("/bigdata", "https", "localhost")));
    environment.insert(QStringLiteral("BREVANT_CA_FILE"),
                       mCertDir.filePath(QStringLiteral("local.crt")));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral(QRA_BREVANT_CALL), {QStringLiteral("bigdata")});
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitCode(), 0);
    const QByteArray output = child.readAllStandardOutput();
    // The child exits with 0 even when the transfer failed, so the result has to be read from its
    // output. The space after the 0 makes sure that the number ends there.
    QVERIFY2(output.startsWith("result 0 "), output.constData());
    // Proves that a TLS transfer took place; without it an empty key log would say nothing.
    QTRY_COMPARE(collector.recordCount(), 1);

    // libcurl may open the file; not one secret is written to it.
    QFile file(keyLog);
    QVERIFY(!file.exists() || file.size() == 0);
}

QTEST_GUILESS_MAIN(TestTransportClient)
#include "tst_transport_client.moc"
