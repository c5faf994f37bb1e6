// The warehouse's location and credentials as an operator writes them.
#include "qrawarehouse.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

// Needs no server: the cases are strings to parse and small files to read. Both data tables mark a
// refused input by an empty expected value.
class TestWarehouseLocation : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void credentials_data();
    void credentials();
};

// Commas part the replicas of a shard and semicolons the shards. In refused cases the tls column
// is not looked at.
void TestWarehouseLocation::parse_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("shards"); // as displayName() lists them; empty: refused
    QTest::addColumn<bool>("tls");

    QTest::newRow("two shards of two") << "clickhouse://a:8443,b:8443;c:8443,d:8443/qra?cluster=c"
                                       << "clickhouse://a:8443,b:8443;c:8443,d:8443/qra" << true;
    // The brackets keep the colons of the IPv6 address apart from the one before the port.
    QTest::newRow("plain HTTP to loopback")
        << "clickhouse://127.0.0.1:8123;[::1]:8124/qra?tls=off"
        << "clickhouse://127.0.0.1:8123;[::1]:8124/qra" << false;
    // The same tls=off is refused here, as the address is not loopback.
    QTest::newRow("plain HTTP elsewhere") << "clickhouse://10.0.0.5:8123/qra?tls=off"
                                          << "" << false;
    // parse() looks for the word "secret" in the error, so the password here has to stay that
    // word.
    QTest::newRow("a password in the location") << "clickhouse://qra:secret@a:8443/qra"
                                                << "" << true;
    QTest::newRow("no database") << "clickhouse://a:8443"
                                 << "" << true;
    QTest::newRow("a database that is no identifier") << "clickhouse://a:8443/qra;drop"
                                                      << "" << true;
    QTest::newRow("no port") << "clickhouse://a/qra"
                             << "" << true;
    // Ports end at 65535; cut to 16 bits, 70000 would pass as 4464.
    QTest::newRow("port out of range") << "clickhouse://a:70000/qra"
                                       << "" << true;
    QTest::newRow("an empty replica") << "clickhouse://a:8443,/qra"
                                      << "" << true;
    QTest::newRow("an unknown key") << "clickhouse://a:8443/qra?quorum=1"
                                    << "" << true;
    QTest::newRow("another scheme") << "http://a:8443/qra"
                                    << "" << true;
}

void TestWarehouseLocation::parse()
{
    QFETCH(QString, location);
    QFETCH(QString, shards);
    QFETCH(bool, tls);
    QraWarehouse warehouse;
    QString error;
    const bool ok = QraWarehouse::parse(location, &warehouse, &error);
    QCOMPARE(ok, !shards.isEmpty());
    if (!ok) {
        QVERIFY(!error.isEmpty());
        QVERIFY2(!error.contains(QLatin1String("secret")), qPrintable(error));
        return;
    }
    QCOMPARE(warehouse.displayName(), shards);
    QCOMPARE(warehouse.tls, tls);
}

void TestWarehouseLocation::credentials_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("user"); // empty: refused

    // The first colon ends the user, so a password may contain more of them: here it is "pa:ss",
    // without the newline.
    QTest::newRow("user and password") << QByteArray("qra:pa:ss\n") << "qra";
    QTest::newRow("no newline") << QByteArray("qra:pass") << "qra";
    QTest::newRow("no colon") << QByteArray("qrapass\n") << "";
    QTest::newRow("empty") << QByteArray() << "";
}

void TestWarehouseLocation::credentials()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, user);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("credentials"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
    // Writes out the buffered text before readCredentials() opens the file by its path.
    file.close();
    QraWarehouse warehouse;
    QString error;
    QCOMPARE(warehouse.readCredentials(path, &error), !user.isEmpty());
    // In the refused cases this also checks that the user was left empty.
    QCOMPARE(warehouse.user, user);
    // For "qra:pa:ss\n" the password starts at 3 + 1 = 4, after the colon.
    if (!user.isEmpty())
        QCOMPARE(warehouse.password, QString::fromLatin1(text.mid(user.size() + 1)).trimmed());
    // A file that does not exist is refused as well, even by an object that has just read a good
    // one.
    QVERIFY(!warehouse.readCredentials(dir.filePath(QStringLiteral("missing")), &error));
}

QTEST_GUILESS_MAIN(TestWarehouseLocation)
#include "tst_warehouselocation.moc"
