// Security through the real module and transport: nothing reported (payload,
// account, ids) ever shows in what the plug-in or the transport write to
// standard output and error, whatever the server does; the client-id file is
// private; TLS verification cannot be switched off from the environment;
// plain HTTP goes to loopback only. And the receiving service, told to
// pseudonymise, writes no account in clear, nor lets other users read its store.
#include "collectorhost.h"
#include "e2eenvironment.h"
#include "pluginhost.h"
#include "qratestenvironment.h"
#include "tcpforwarder.h"
#include "testcertificates.h"

#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtNetwork/QTcpServer>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <memory>

#include <sys/stat.h>

namespace {

const QLatin1String Ua("ua");
const QLatin1String Ga4("ga4");
const QLatin1String BigData("bigdata");

// Given to the child both as its connect timeout and as its overall one. The slow server answers
// after twice this, 3000 ms, so that its answers fall outside the limit. The other tests of this
// class don't use it.
constexpr int TimeoutMs = 1500;

// What the child's reports meet. Refuses and PlainElsewhere leave the collector unstarted and only
// change the address; UntrustedTls starts it with the stranger's certificate; Fails, Closes,
// Garbage and Slow are faults set on a running plain one.
enum class Server { Delivers, Fails, Closes, Garbage, Slow, Refuses, UntrustedTls, PlainElsewhere };

struct ChildRun
{
    QByteArray output;
    QByteArray errors;
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
};

// Keeps the permission bits together with setuid, setgid and sticky, so that a stray special bit
// fails a comparison too: st_mode 0100600 gives 0600, while 042700 gives 02700 and not 0700. A
// path that can't be read gives 0, which matches none of the modes expected here, so a missing
// file fails its check.
mode_t modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

} // namespace

// Lets QTest carry a Server in a data column and QFETCH it back. It has to stand at global scope,
// outside the unnamed namespace, because it specialises a Qt template.
Q_DECLARE_METATYPE(Server)

class tst_E2eSecurity : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void nothingReportedInOutput_data();
    void nothingReportedInOutput();
    void tlsVerificationStaysOn_data();
    void tlsVerificationStaysOn();
    void plainHttpOnlyToLoopback_data();
    void plainHttpOnlyToLoopback();
    void serviceKeepsAccountsPrivate();

private:
    TestCertificates mCertificates;
    // While false, the rows that need a certificate are skipped instead of failed.
    bool mHaveCertificates = false;
    QTemporaryDir mTrustDir; // SSL_CERT_DIR, CURL_HOME and the like
    // Created inside the tests that load the module into this process. cleanup() destroys it,
    // because a failed QVERIFY or a QSKIP leaves the test function early.
    PluginHost mHost;
};

// Without certificates it returns before filling the trust folder. That does no harm, as
// tlsVerificationStaysOn, the one user of the folder, then skips itself.
void tst_E2eSecurity::initTestCase()
{
    E2e::clearTransportEnvironment();
    QVERIFY(mTrustDir.isValid());
    mHaveCertificates = mCertificates.make({QStringLiteral("stranger")});
    if (!mHaveCertificates) {
        qWarning("%s", qPrintable(mCertificates.errorString()));
        return;
    }
    // The stranger's certificate where OpenSSL and curl look when told to by
    // their own environment variables: a hashed folder and a .curlrc.
    const QString certificate = mCertificates.certificate(QStringLiteral("stranger"));
    QProcess openssl;
    // OpenSSL looks a certificate up in a folder by the hash of its subject, in a file named after
    // the hash with a number for a suffix: hash 1a2b3c4d is sought as 1a2b3c4d.0. With -noout the
    // hash is all that is printed, and trimming takes off its line end.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("x509"), QStringLiteral("-hash"), QStringLiteral("-noout"),
                   QStringLiteral("-in"), certificate});
    // The exit code means something only once the process has ended, hence the wait on the left of
    // the &&.
    QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);
    const QString hash = QString::fromLatin1(openssl.readAllStandardOutput().trimmed());
    QVERIFY(QFile::copy(certificate, mTrustDir.filePath(hash + QStringLiteral(".0"))));
    QFile curlrc(mTrustDir.filePath(QStringLiteral(".curlrc")));
    QVERIFY(curlrc.open(QIODevice::WriteOnly));
    // Either line alone would make the curl tool accept the stranger's certificate when CURL_HOME
    // points here: the first turns the verification off, the second adds the certificate to what
    // is trusted.
    curlrc.write("insecure\ncacert = " + QFile::encodeName(certificate) + '\n');
}

void tst_E2eSecurity::init()
{
    qraClearTestStore();
}

// The module goes before the variables do, so it is no longer there when the environment changes.
void tst_E2eSecurity::cleanup()
{
    mHost.destroy();
    E2e::clearTransportEnvironment();
}

void tst_E2eSecurity::nothingReportedInOutput_data()
{
    QTest::addColumn<Server>("server");
    QTest::newRow("delivered") << Server::Delivers;
    QTest::newRow("error statuses") << Server::Fails;
    QTest::newRow("closed without an answer") << Server::Closes;
    QTest::newRow("garbage answers") << Server::Garbage;
    QTest::newRow("answers later than the timeout") << Server::Slow;
    QTest::newRow("connection refused") << Server::Refuses;
    QTest::newRow("untrusted certificate") << Server::UntrustedTls;
    QTest::newRow("plain HTTP off the machine") << Server::PlainElsewhere;
}

// The module runs in a child process so that both its output streams can be captured whole. The
// child reports texts holding a random marker, is told to quit, and then the marker and the client
// id are looked for in all it wrote.
void tst_E2eSecurity::nothingReportedInOutput()
{
    QFETCH(Server, server);
    if (server == Server::UntrustedTls && !mHaveCertificates)
        QSKIP("openssl could not make the test certificates");

    std::unique_ptr<CollectorHost> collector;
    if (server == Server::UntrustedTls)
        collector
            = std::make_unique<CollectorHost>(mCertificates.certificate(QStringLiteral("stranger")),
                                              mCertificates.key(QStringLiteral("stranger")));
    else
        collector = std::make_unique<CollectorHost>();
    QByteArray base;
    if (server == Server::Refuses) {
        // Listening picks a free port, and the probe closes at the end of this block. Nothing
        // listens on the port by the time the child connects, so the connection is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        base = "http://127.0.0.1:" + QByteArray::number(probe.serverPort());
    } else if (server == Server::PlainElsewhere) {
        // An address from a range reserved for documentation. What counts is that it is neither
        // loopback nor HTTPS; plainHttpOnlyToLoopback covers what the transport does with it.
        base = "http://198.51.100.7:9";
    } else {
        QVERIFY2(collector->start(), qPrintable(collector->errorString()));
        base = collector->url("");
    }
    // The count of 1000 is there to outlast the run: four reports make at most 4 + 4 + 12 = 20
    // attempts, so the server never recovers while the child is sending.
    FaultProxy *faults = collector->faults();
    const FaultProxy::Sink any = FaultProxy::Sink::Any;
    if (server == Server::Fails)
        QVERIFY(faults->failNext(any, 500, 1000));
    else if (server == Server::Closes)
        faults->closeNext(any, 1000);
    else if (server == Server::Garbage)
        faults->garbageNext(any, 1000);
    else if (server == Server::Slow)
        faults->setDelay(any, 2 * TimeoutMs);

    // Every text the child reports holds the marker; so does nothing else.
    const QString marker = QString::number(QRandomGenerator::global()->generate64(), 36)
                               .rightJustified(13, QLatin1Char('q'));
    // A fresh folder makes the child create its client-id file in this very run, under the umask
    // set below, instead of finding one from before. It is declared ahead of the child, so it is
    // removed only after the child has been stopped.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Inherited from the machine running the test, these could send the reports through some proxy
    // or change which certificates are trusted.
    for (const char *name :
         {"BREVANT_CA_FILE", "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        environment.remove(QLatin1String(name));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    environment.insert(QStringLiteral("BREVANT_UA_URL"), QString::fromLatin1(base + "/collect"));
    environment.insert(QStringLiteral("BREVANT_GA4_URL"), QString::fromLatin1(base + "/g/collect"));
    environment.insert(QStringLiteral("BREVANT_BIGDATA_URL"),
                       QString::fromLatin1(base + "/bigdata"));
    environment.insert(QStringLiteral("BREVANT_TIMEOUT_MS"), QString::number(TimeoutMs));
    environment.insert(QStringLiteral("BREVANT_CONNECT_TIMEOUT_MS"), QString::number(TimeoutMs));
    // Whatever the module might log at any level is let through.
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=true"));

    QProcess child;
    child.setProcessEnvironment(environment);
    // A permissive umask: the client-id file must be private regardless.
    const mode_t umaskBefore = ::umask(0);
    // The child inherits the umask when it is forked, which happens inside start(), so the test's
    // own can be restored straight after. Under a umask of 0 a file created with 0666 stays 0666,
    // so the 0600 checked below can't be owed to the umask.
    child.start(QStringLiteral(QRA_E2E_HOST),
                {QStringLiteral("report"), QStringLiteral(QRA_PLUGIN_FILE), marker});
    ::umask(umaskBefore);
    QVERIFY2(child.waitForStarted(10000), qPrintable(child.errorString()));
    // A failing check below returns from the function at once; the guard then ends a child that
    // would otherwise still wait for its quit.
    const auto stopChild = qScopeGuard([&child] {
        if (child.state() != QProcess::NotRunning) {
            child.kill();
            child.waitForFinished(10000);
        }
    });
    // The macro evaluates its expression again and again, and each read empties the process's
    // buffer. The pieces are therefore gathered here: "repo" followed by "rted\n" is still
    // recognised, and the text is kept for the search at the end.
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += child.readAllStandardOutput()).contains("reported\n"),
                             E2e::WaitMs);
    // Where the server answers at all, let the queued reports play out too.
    const int documents = server == Server::Delivers ? 4 : 12;
    // Four reports make 4 UA and 4 GA4 hits. Big-data documents number 4 when the first attempt
    // succeeds and 4 * 3 = 12 when all three attempts of each fail. A refused connection, an
    // untrusted certificate or a foreign address leaves no request to count, and with the slow
    // server the child is told to quit without this wait.
    if (server == Server::Delivers || server == Server::Fails || server == Server::Closes
        || server == Server::Garbage) {
        QTRY_COMPARE_WITH_TIMEOUT(collector->count(Ua), 4, E2e::WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(collector->count(Ga4), 4, E2e::WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(collector->count(BigData), documents, E2e::WaitMs);
    }
    // Closing the channel takes effect only after the pending line has been written, so the child
    // gets its quit and then the end of input.
    child.write("quit\n");
    child.closeWriteChannel();
    QVERIFY2(child.waitForFinished(E2e::WaitMs), "the child did not end");
    // Read only after the child has ended, so that what it writes while shutting down is searched
    // as well.
    output += child.readAllStandardOutput();
    const QByteArray errors = child.readAllStandardError();
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, errors.constData());

    if (server == Server::Delivers) {
        // The marker really travelled: the check below could have seen it.
        int marked = 0;
        // The || binds tighter than the ?:, so a request counts once even when the marker is in
        // both its target and its body. All 12 requests, 4 per sink, have to hold it.
        for (const CollectorHost::Request &r : collector->requests())
            marked += r.record.value(QLatin1String("target")).toString().contains(marker)
                    || r.record.value(QLatin1String("rawBody")).toString().contains(marker)
                ? 1
                : 0;
        QCOMPARE(marked, collector->requests().size());
    }

    // Read back from the file, since the test can't know the id in advance. This is done for each
    // kind of server, so the file has to exist even when no connection could be made.
    QFile idFile(home.filePath(QStringLiteral("brevant/client-id")));
    QVERIFY(idFile.open(QIODevice::ReadOnly));
    const QByteArray clientId = idFile.readAll().trimmed();
    QCOMPARE(clientId.size(), 36);
    // The folder is checked along with the file, since the module creates both under the open
    // umask.
    QCOMPARE(modeOf(idFile.fileName()), mode_t(0600));
    QCOMPARE(modeOf(home.filePath(QStringLiteral("brevant"))), mode_t(0700));

    // Lower-cased so that an id written in capitals is found too. The marker needs no conversion:
    // base 36 digits come in lower case, and so does its padding.
    const QByteArray everything = (output + errors).toLower();
    QVERIFY2(!everything.contains(marker.toLatin1()), errors.constData());
    QVERIFY2(!everything.contains(clientId.toLower()), errors.constData());
    // Our own lines are all that reaches standard output.
    for (const QByteArray &line : output.split('\n'))
        QVERIFY2(line.isEmpty() || line == "reported" || line.startsWith("sync "),
                 line.constData());
}

// The values are symbolic names that the test turns into paths, after it has skipped itself if
// there are no certificates.
void tst_E2eSecurity::tlsVerificationStaysOn_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QString>("value"); // a name: the stranger's certificate, key, ...
    QTest::addColumn<bool>("trusted");

    const QString cert = QStringLiteral("certificate");
    // The baseline: an empty variable name sets nothing, and the stranger's certificate has to be
    // refused by default.
    QTest::newRow("nothing set") << QByteArray() << QString() << false;
    QTest::newRow("CURL_CA_BUNDLE names the certificate")
        << QByteArray("CURL_CA_BUNDLE") << cert << false;
    QTest::newRow("SSL_CERT_FILE names the certificate")
        << QByteArray("SSL_CERT_FILE") << cert << false;
    QTest::newRow("SSL_CERT_DIR holds the certificate")
        << QByteArray("SSL_CERT_DIR") << QStringLiteral("trust folder") << false;
    QTest::newRow("CURL_HOME with an insecure .curlrc")
        << QByteArray("CURL_HOME") << QStringLiteral("trust folder") << false;
    // Each name gets the value that would switch verification off if it were obeyed: 1 for
    // BREVANT_INSECURE and BREVANT_NO_VERIFY, 0 for the three that read as switching it on.
    for (const char *name : {"BREVANT_INSECURE", "BREVANT_SSL_VERIFY", "BREVANT_VERIFY_PEER",
                             "BREVANT_TLS_VERIFY", "BREVANT_NO_VERIFY"}) {
        const bool off = QByteArray(name).contains("INSECURE") || QByteArray(name).contains("NO_");
        QTest::addRow("%s", name) << QByteArray(name)
                                  << (off ? QStringLiteral("1") : QStringLiteral("0")) << false;
    }
    // A file that exists but holds no certificate, and in the next row a folder: a setting that
    // can't be used must end in refusal, not in going on without verification.
    QTest::newRow("BREVANT_CA_FILE names the key")
        << QByteArray("BREVANT_CA_FILE") << QStringLiteral("key") << false;
    QTest::newRow("BREVANT_CA_FILE names a folder")
        << QByteArray("BREVANT_CA_FILE") << QStringLiteral("trust folder") << false;
    QTest::newRow("BREVANT_CA_FILE is empty")
        << QByteArray("BREVANT_CA_FILE") << QString() << false;
    // The one way to trust a certificate: shows that acceptance is seen.
    QTest::newRow("BREVANT_CA_FILE names the certificate")
        << QByteArray("BREVANT_CA_FILE") << cert << true;
}

// A refused handshake never becomes a request, so the collector alone could not tell a refusal
// from an attempt not yet made. The forwarder in front counts connections, which shows that the
// attempts took place.
void tst_E2eSecurity::tlsVerificationStaysOn()
{
    QFETCH(QByteArray, variable);
    QFETCH(QString, value);
    QFETCH(bool, trusted);
    if (!mHaveCertificates)
        QSKIP("openssl could not make the test certificates");

    CollectorHost collector(mCertificates.certificate(QStringLiteral("stranger")),
                            mCertificates.key(QStringLiteral("stranger")));
    QVERIFY2(collector.start(), qPrintable(collector.errorString()));
    TcpForwarder front; // counts the handshakes that never become requests
    QVERIFY(front.listen());
    front.setBackend(collector.port());
    // All three endpoints share one forwarder, so its count is the total over both dealers, unlike
    // in the fault matrix, where each dealer has its own.
    E2e::setEndpoints(front.url("https", "/collect"), front.url("https", "/g/collect"),
                      front.url("https", "/bigdata"));
    E2e::setTimeouts(5000, 5000);
    if (!variable.isEmpty()) {
        QString setting = value;
        if (value == QLatin1String("certificate"))
            setting = mCertificates.certificate(QStringLiteral("stranger"));
        else if (value == QLatin1String("key"))
            setting = mCertificates.key(QStringLiteral("stranger"));
        else if (value == QLatin1String("trust folder"))
            setting = mTrustDir.path();
        // Set before the module is created, so it is in place whenever the module or its transport
        // reads it.
        qputenv(variable.constData(), QFile::encodeName(setting));
    }

    QraInterface *qra = mHost.create();
    QVERIFY(qra);
    qra->init(QStringLiteral("UA-T"), QStringLiteral("G-T"), QStringLiteral("Tls"),
              QStringLiteral("1.0"), QUrl(), QUrl());
    qra->dataReport(E2e::record(QStringLiteral("secret")), false);

    // Only arrival is checked here, once per sink. Connections are not counted, because successful
    // requests may share one.
    if (trusted) {
        for (const QLatin1String &sink : {Ua, Ga4, BigData})
            QTRY_COMPARE_WITH_TIMEOUT(collector.count(sink, QStringLiteral("secret")), 1,
                                      E2e::WaitMs);
        return;
    }
    // One handshake per attempt: a UA and a GA4 hit, three big-data documents.
    QTRY_VERIFY_WITH_TIMEOUT(front.connections() >= 5 || !collector.requests().isEmpty(),
                             E2e::WaitMs);
    // The wait above also ends as soon as a request gets through, so an accepted certificate fails
    // here at once and not after the full timeout. The next check then catches a sixth connection
    // made by that time.
    QCOMPARE(collector.requests().size(), 0);
    QCOMPARE(front.connections(), 5);
}

void tst_E2eSecurity::plainHttpOnlyToLoopback_data()
{
    QTest::addColumn<QByteArray>("base");
    QTest::addColumn<bool>("leaves"); // goes out (to the proxy that stands in for the world)

    // The control row: it shows that the trap does see traffic leaving the machine, without which
    // a count of 0 in the other rows would prove nothing.
    QTest::newRow("HTTPS off the machine, through the proxy")
        << QByteArray("https://198.51.100.7:9") << true;
    QTest::newRow("documentation address") << QByteArray("http://198.51.100.7:9") << false;
    QTest::newRow("private address") << QByteArray("http://10.0.0.1:9") << false;
    QTest::newRow("IPv6 documentation address") << QByteArray("http://[2001:db8::7]:9") << false;
    QTest::newRow("IPv4-mapped address") << QByteArray("http://[::ffff:198.51.100.7]:9") << false;
    QTest::newRow("unspecified address") << QByteArray("http://0.0.0.0:9") << false;
    QTest::newRow("host name") << QByteArray("http://collector.example:9") << false;
    // This name and localhost.example below would pass a check that compares only the beginning of
    // the host.
    QTest::newRow("name that begins like loopback")
        << QByteArray("http://127.0.0.1.example:9") << false;
    QTest::newRow("localhost as a subdomain") << QByteArray("http://localhost.example:9") << false;
    // What stands before the @ is user information; the host to connect to is 198.51.100.7.
    QTest::newRow("loopback as the user part")
        << QByteArray("http://127.0.0.1@198.51.100.7:9") << false;
    // URL schemes are case-insensitive, so this is plain HTTP like the rows above.
    QTest::newRow("upper-case scheme") << QByteArray("HTTP://198.51.100.7:9") << false;
    // Loopback is sent to directly (here a closed port), never to the proxy.
    QTest::newRow("loopback, not through the proxy") << QByteArray("http://127.0.0.1:9") << false;
    QTest::newRow("localhost, not through the proxy") << QByteArray("http://localhost:9") << false;
}

void tst_E2eSecurity::plainHttpOnlyToLoopback()
{
    QFETCH(QByteArray, base);
    QFETCH(bool, leaves);

    // Every proxy variable points at a trap on loopback: whatever the
    // transport sends off the machine knocks there and goes no further.
    TcpForwarder trap;
    QVERIFY(trap.listen());
    const QByteArray proxy = trap.url("http", "");
    // Both spellings are set, so whichever the transport reads leads to the trap.
    for (const char *name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        qputenv(name, proxy);
    E2e::setEndpoints(base + "/collect", base + "/g/collect", base + "/bigdata");
    E2e::setTimeouts(5000, 5000);

    QraInterface *qra = mHost.create();
    QVERIFY(qra);
    // A queued report would return before its attempts were made, and a count of 0 taken then
    // would pass without having tested anything.
    if (!mHost.networkAccessible())
        QSKIP("no wired or wireless interface with a default route here: the synchronous "
              "report that tells when every attempt is over would be queued");
    qra->init(QStringLiteral("UA-P"), QStringLiteral("G-P"), QStringLiteral("Plain"),
              QStringLiteral("1.0"), QUrl(), QUrl());
    // Synchronous: when it returns, every attempt has been made.
    qra->dataReport(E2e::record(QStringLiteral("secret")), true);

    // HTTPS through a proxy begins with a CONNECT line naming host and port; the space after the 9
    // keeps a port such as 90 from matching. At least one connection is asked for, as failed
    // attempts may be repeated.
    if (leaves) {
        QVERIFY(trap.connections() >= 1);
        QVERIFY2(trap.firstLines().value(0).startsWith("CONNECT 198.51.100.7:9 "),
                 trap.firstLines().value(0).constData());
    } else {
        QCOMPARE(trap.connections(), 0);
    }
}

// The service as it runs under a supervisor: its JSON lines on standard
// output, a readable line per request on standard error (both end in the
// journal), an SQLite store made under the usual umask.
void tst_E2eSecurity::serviceKeepsAccountsPrivate()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString store = dir.filePath(QStringLiteral("store.db"));
    QProcess service;
    // Under this umask a file created with 0666 ends up 0644, readable by others, so the 0600
    // checked below has to come from the service itself.
    const mode_t umaskBefore = ::umask(022);
    service.start(QStringLiteral(QRA_COLLECTOR_BIN),
                  {QStringLiteral("--store"), QStringLiteral("sqlite:") + store,
                   QStringLiteral("--pseudonymise")});
    ::umask(umaskBefore);
    QVERIFY2(service.waitForStarted(10000), qPrintable(service.errorString()));
    const auto stopService = qScopeGuard([&service] {
        if (service.state() != QProcess::NotRunning) {
            service.kill();
            service.waitForFinished(10000);
        }
    });
    // The service announces its port in its first line. Only that line is taken here; whatever
    // follows stays in the buffer for the collecting below.
    QTRY_VERIFY_WITH_TIMEOUT(service.canReadLine(), E2e::WaitMs);
    const QString portLine = QString::fromUtf8(service.readLine());
    // For "port 40123\n" this captures 40123. Port 0 or any extra text on the line fails the
    // match.
    const QRegularExpressionMatch port
        = QRegularExpression(QStringLiteral("^port ([1-9][0-9]*)\n$")).match(portLine);
    QVERIFY2(port.hasMatch(), qPrintable(portLine));
    const QByteArray base = "http://127.0.0.1:" + port.captured(1).toLatin1();
    E2e::setEndpoints(base + "/collect", base + "/g/collect", base + "/bigdata");

    QraInterface *qra = mHost.create();
    QVERIFY(qra);
    qra->init(QStringLiteral("UA-A"), QStringLiteral("G-A"), QStringLiteral("Accounts"),
              QStringLiteral("1.0"), QUrl(), QUrl());
    const QString email = QStringLiteral("jo.private@example.org");
    const QString phone = QStringLiteral("+49 30 5550199");
    // One account of each kind, so both the email and the phone column of the store come into
    // play.
    for (const QString &account : {email, phone}) {
        QraBag bag = E2e::record(QStringLiteral("Account"));
        bag.account = account;
        qra->dataReport(bag, false);
    }
    // Gathers the output across the repeated evaluations. Two reports reach three sinks each, so
    // six newly stored records mean that all has arrived.
    QByteArray lines;
    QTRY_VERIFY_WITH_TIMEOUT((lines += service.readAllStandardOutput()).count("\"stored\":\"new\"")
                                 >= 2 + 2 + 2,
                             E2e::WaitMs);
    // Only the module goes; the service has to keep running through the next check, because SQLite
    // deletes the -wal and -shm files when the last connection closes, and modeOf would then give
    // 0.
    mHost.destroy();

    // Whatever the umask, the store and its log are the owner's alone.
    for (const char *suffix : {"", "-wal", "-shm"})
        QCOMPARE(modeOf(store + QLatin1String(suffix)), mode_t(0600));
    QStringList stored;
    {
        // The inner block ends the life of the query and the handle before removeDatabase, which
        // requires that neither is still in use.
        QSqlDatabase db
            = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("accounts"));
        db.setDatabaseName(store);
        QVERIFY(db.open());
        QSqlQuery query(db);
        // In SQL, joining anything with NULL gives NULL, so without coalesce a row lacking an
        // email or a phone would come back empty and its raw text would escape the search.
        QVERIFY(query.exec(
            QStringLiteral("SELECT coalesce(email, '') || '|' || coalesce(phone, '') || '|' || raw "
                           "FROM documents")));
        while (query.next())
            stored.append(query.value(0).toString());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("accounts"));
    QCOMPARE(stored.size(), 2);

    service.terminate();
    QVERIFY(service.waitForFinished(10000));
    lines += service.readAllStandardOutput();
    const QByteArray errors = service.readAllStandardError();
    // Shows that the request lines really were captured, so that finding no account in them means
    // something.
    QVERIFY(errors.contains("bigdata POST /bigdata"));
    // The documents went through: their lines and rows hold the hashes.
    QCOMPARE(lines.count("\"sink\":\"bigdata\""), 2);
    const QByteArray everything = lines + errors + stored.join(QLatin1Char('\n')).toUtf8();
    // The bare digits also catch the phone number written in another form, for instance with its
    // spaces percent-encoded: %2B49%2030%205550199 still contains 5550199.
    for (const QString &clear : {email, phone, QStringLiteral("5550199")})
        QVERIFY2(!everything.contains(clear.toUtf8()), everything.constData());
}

QRA_TEST_MAIN(tst_E2eSecurity)
#include "tst_e2e_security.moc"
