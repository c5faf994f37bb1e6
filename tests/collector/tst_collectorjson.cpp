#include "collectorjson.h"

#include <QtCore/QJsonDocument>
#include <QtTest/QtTest>

// Every document against Qt's own writer: not one byte may differ. The
// hostile texts and numbers one by one are in tst_jsonwriter.
class TestCollectorJson : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void sameAsQt_data();
    void sameAsQt();
};

void TestCollectorJson::sameAsQt_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("a document as the plug-in sends it")
        << QByteArray(R"({"actions":{"core_func_name":"convert","event_action":"export",)"
                      R"("event_label1":"pdf","func_step":2,"key_point":null},"brand":"Acme",)"
                      R"("is_login":1,"is_new":0,"pid":"3f2a","product":"Writer"})");
    QTest::newRow("keys out of order, spaces, duplicates")
        << QByteArray(R"( { "b" : 1 , "a" : [ 1 , 2 ] , "b" : "again", "" : {} } )");
    QTest::newRow("empty containers") << QByteArray(R"([{},[],[[]],{"a":{}}])");
    QTest::newRow("literals") << QByteArray(R"([true,false,null,"null"])");
    QTest::newRow("numbers") << QByteArray(
        "[0,-0,-0.0,0.0,1,-1,-16,-17,1024,1025,100.0,1e2,1.5,-2.25,0.1,1e21,1e-7,"
        "123456789012345678,9007199254740993,1e300,5e-324,-1e308,2.5e-5]");
    QTest::newRow("non-ASCII keys") << QByteArray("{\"\xc3\xa9\":1,\"e\":2,\"\\u00e9x\":3}");
    QByteArray deep;
    for (int i = 0; i < 500; ++i)
        deep += "{\"a\":[";
    deep += "1";
    for (int i = 0; i < 500; ++i)
        deep += "]}";
    QTest::newRow("deep nesting") << deep;
}

void TestCollectorJson::sameAsQt()
{
    QFETCH(QByteArray, json);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // A text that Qt refuses gives a null document, and comparing two writers on that would prove
    // nothing, so such a row fails here.
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    QCOMPARE(CollectorJson::compact(document), document.toJson(QJsonDocument::Compact));
}

QTEST_GUILESS_MAIN(TestCollectorJson)
#include "tst_collectorjson.moc"
