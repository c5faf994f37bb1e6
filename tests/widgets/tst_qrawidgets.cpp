// The kit's widgets against a real plug-in object (with the recording
// transport): the audit log read as a person sees it, the dialog following
// its file through a rotation, and the consent switch storing and showing
// the plug-in's state, the environment's verdict included.
#include "qraauditentry.h"
#include "qraauditlogmodel.h"
#include "qraplugin.h"

#include <qra/qraauditlogdialog.h>
#include <qra/qraconsentwidget.h>

#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QTableView>

namespace {

// Builds one log line, '\n' included. outcome and spool are pasted in as raw JSON, so a number is
// passed as 204 and a text with its own quotes, as "\"connect\"".
QByteArray auditLine(const QByteArray &sink, const QByteArray &request,
                     const QByteArray &outcome = "204", const QByteArray &spool = "null")
{
    QJsonObject object {
        {QStringLiteral("time"), QStringLiteral("2026-12-23T23:10:00.123Z")},
        {QStringLiteral("sink"), QString::fromUtf8(sink)},
        {QStringLiteral("endpoint"), QStringLiteral("https://collect.example:8443/v1")},
        {QStringLiteral("request"), QString::fromUtf8(request)},
        {QStringLiteral("replay"), false}};
    const QByteArray head = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // The closing brace of the compact object is cut off and the two raw members go in its place:
    // {...,"time":"..."} becomes {...,"time":"...","outcome":204,"spool":null}.
    return head.left(head.size() - 1) + ",\"outcome\":" + outcome + ",\"spool\":" + spool + "}\n";
}

// Creates the file when it is missing, but not its directory. The QFile closes on return, so the
// bytes are on disk before the caller refreshes a reader. A failed check here leaves only this
// helper; the calling test goes on.
void append(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// Opens the settings in which the tests look for the plug-in's stored choice. QSettings cannot be
// copied, so the return by value relies on C++17 constructing it directly in the caller.
QSettings store()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("velmora"),
                     QStringLiteral("Qt"));
}

} // namespace

class tst_QraWidgets : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void parseEntry_data();
    void parseEntry();
    void readableRequest_data();
    void readableRequest();
    void modelFollowsFile();
    void consentSwitch();
    void consentForcedOff_data();
    void consentForcedOff();
    void dialogEmptyAndOn();
};

// Runs before every test function and every data row. Besides giving each one an empty store, it
// removes the variables that a failed consentForcedOff() row leaves set, since a failing check
// returns before that test's own qunsetenv().
void tst_QraWidgets::init()
{
    QSettings settings = store();
    settings.clear();
    settings.sync();
    qunsetenv("DO_NOT_TRACK");
    qunsetenv("QRA_REPORTING");
}

void tst_QraWidgets::parseEntry_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("spool");
    QTest::addColumn<bool>("succeeded");
    QTest::newRow("sent document")
        << auditLine("bigdata", "{}") << true << QStringLiteral("collect.example")
        << QStringLiteral("204") << QString() << true;
    QTest::newRow("failure kept") << auditLine("ga4", "v=2", "\"connect\"", "\"spooled\"") << true
                                  << QStringLiteral("collect.example") << QStringLiteral("connect")
                                  << QStringLiteral("spooled") << false;
    QTest::newRow("server error") << auditLine("ua", "v=1", "503", "\"dropped-full\"") << true
                                  << QStringLiteral("collect.example") << QStringLiteral("503")
                                  << QStringLiteral("dropped-full") << false;
    QTest::newRow("control characters shown")
        << QByteArray("{\"sink\":\"ga\\u001b4\",\"request\":\"\",\"outcome\":\"x\\ny\"}") << true
        << QString() << QStringLiteral("x\\ny") << QString() << false;
    QTest::newRow("not JSON") << QByteArray("{\"sink\":\"ua\",") << false << QString() << QString()
                              << QString() << false;
    QTest::newRow("an array") << QByteArray("[1,2]") << false << QString() << QString() << QString()
                              << false;
    QTest::newRow("no sink") << QByteArray("{\"request\":\"v=1\"}") << false << QString()
                             << QString() << QString() << false;
    QTest::newRow("request not a text") << QByteArray("{\"sink\":\"ua\",\"request\":5}") << false
                                        << QString() << QString() << QString() << false;
}

void tst_QraWidgets::parseEntry()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);
    QraAuditEntry entry;
    // parse() is given the line without its '\n', which auditLine() appends.
    QCOMPARE(QraAuditEntry::parse(line.trimmed(), &entry), valid);
    if (!valid)
        return;
    QFETCH(QString, host);
    QFETCH(QString, outcome);
    QFETCH(QString, spool);
    QFETCH(bool, succeeded);
    QCOMPARE(entry.host(), host);
    QCOMPARE(entry.outcome, outcome);
    QCOMPARE(entry.spool, spool);
    QCOMPARE(entry.succeeded(), succeeded);
    QVERIFY(!entry.sink.contains(QChar(0x1b)));
    // Only lines made by auditLine() carry a time; the hand-written ones have none to compare.
    if (line.contains("2026-12-23"))
        QCOMPARE(entry.time, QDateTime(QDate(2026, 12, 23), QTime(23, 10, 0, 123), Qt::UTC));
}

void tst_QraWidgets::readableRequest_data()
{
    QTest::addColumn<QString>("sink");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("readable");
    QTest::newRow("document indented")
        << QStringLiteral("bigdata") << QStringLiteral("{\"a\":1,\"b\":{\"c\":\"d\"}}")
        << QStringLiteral("{\n    \"a\": 1,\n    \"b\": {\n        \"c\": \"d\"\n    }\n}");
    QTest::newRow("document that is not JSON")
        << QStringLiteral("bigdata") << QStringLiteral("{torn") << QStringLiteral("{torn");
    // Pairs have to be split at '&' before they are decoded. In the other order R%26D would turn
    // into R&D first and then break into two pairs.
    QTest::newRow("GA4 query decoded")
        << QStringLiteral("ga4") << QStringLiteral("tid=G-1&ep.zu_label1=R%26D&en=Export")
        << QStringLiteral("tid = G-1\nep.zu_label1 = R&D\nen = Export");
    // A name without '=' is shown like one with an empty value, so cd1= and flag both end in " =
    // ".
    QTest::newRow("form body with plus and empty value")
        << QStringLiteral("ua") << QStringLiteral("v=1&el=a+b&cd1=&flag")
        << QStringLiteral("v = 1\nel = a b\ncd1 = \nflag = ");
    QTest::newRow("two hits") << QStringLiteral("ga4") << QStringLiteral("en=a\nen=b")
                              << QStringLiteral("en = a\n--\nen = b");
    // Control characters have to be made visible after percent-decoding, because %1B only becomes
    // an escape character then; %5B is a plain '['.
    QTest::newRow("control character encoded")
        << QStringLiteral("ga4") << QStringLiteral("el=%1B%5B2J")
        << QStringLiteral("el = \\x1b[2J");
}

void tst_QraWidgets::readableRequest()
{
    QFETCH(QString, sink);
    QFETCH(QString, request);
    QFETCH(QString, readable);
    QCOMPARE(QraAuditEntry::readableRequest(sink, request), readable);
}

// Appends, a line half written, a torn line, a rotation and a file cut
// short: the rows are what a reader of both files would see.
void tst_QraWidgets::modelFollowsFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("audit.jsonl"));
    QraAuditLogModel model;
    model.setFile(path);
    QCOMPARE(model.rowCount(), 0); // no file yet

    append(path, auditLine("ua", "v=1&n=1") + auditLine("ga4", "n=2"));
    QVERIFY(model.refresh());
    QCOMPARE(model.rowCount(), 2);
    // Nothing was appended since the last call, so refresh() reports no change.
    QVERIFY(!model.refresh());

    const QByteArray third = auditLine("bigdata", "{\"n\":3}");
    append(path, third.left(20));
    QVERIFY(!model.refresh()); // half a line waits
    // Completes the third line and adds one that is no entry. The first becomes a row, the second
    // only counts in skippedLines().
    append(path, third.mid(20) + "garbage\n");
    QVERIFY(model.refresh());
    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(model.skippedLines(), 1);
    QCOMPARE(model.entry(2).request, QStringLiteral("{\"n\":3}"));

    // Rotated as the transport does it, then the next line in a new file.
    QVERIFY(QFile::rename(path, path + QStringLiteral(".1")));
    // The move alone already counts as a change, yet the three rows stay, now backed by the
    // renamed file.
    QVERIFY(model.refresh()); // the new file is not there yet
    QCOMPARE(model.rowCount(), 3);
    append(path, auditLine("ua", "n=4"));
    QVERIFY(model.refresh());
    QCOMPARE(model.rowCount(), 4);
    QCOMPARE(model.entry(0).request, QStringLiteral("v=1&n=1"));
    QCOMPARE(model.entry(3).request, QStringLiteral("n=4"));
    QCOMPARE(model.data(model.index(3, QraAuditLogModel::HostColumn)).toString(),
             QStringLiteral("collect.example"));

    // Cut short in place (by hand: the transport renames): read again from
    // the start.
    QFile cut(path);
    // No refresh() runs between the cut and the append, so the model only meets the result. The
    // new line is one byte shorter than the n=4 line it replaces (ga4 and 5 against ua and n=4),
    // so the file is smaller than what was already read.
    QVERIFY(cut.resize(0));
    append(path, auditLine("ga4", "5"));
    QVERIFY(model.refresh());
    // Three rows from the rotated file and one from the rewritten one; the n=4 row is gone with
    // its line.
    QCOMPARE(model.rowCount(), 4);
    QCOMPARE(model.entry(3).request, QStringLiteral("5"));

    // An empty path detaches the model and drops its rows.
    model.setFile(QString());
    QCOMPARE(model.rowCount(), 0);
}

// Walks the switch through a user's click, a change made behind the widget's back and the link to
// the log dialog. It relies on init() having emptied the store: with no choice saved, reporting
// starts switched on.
void tst_QraWidgets::consentSwitch()
{
    QraPlugin plugin;
    plugin.init(QStringLiteral("UA-1"), QStringLiteral("G-1"), QStringLiteral("Editor"),
                QStringLiteral("1.0"), QUrl(), QUrl());
    QraConsentWidget widget(&plugin);
    auto *box = widget.findChild<QCheckBox *>();
    QVERIFY(box);
    QVERIFY(box->isChecked());
    QVERIFY(box->isEnabled());
    // The spy has to exist before the key press, as it records only signals emitted after its
    // construction.
    QSignalSpy changed(&widget, &QraConsentWidget::reportingChanged);

    // From the keyboard, as a user would: focus, then space.
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Space);
    QVERIFY(!box->isChecked());
    QVERIFY(!plugin.reportingEnabled());
    QCOMPARE(plugin.reportingState(), QraControlInterface11::ReportingOffByUser);
    // Read through a separate QSettings object, which shows that the choice reached the store and
    // not just the plug-in's memory.
    QCOMPARE(store().value(QStringLiteral("Editor_reporting")).toBool(), false);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toBool(), false);

    // The plug-in changed elsewhere: refresh() shows it.
    plugin.setReportingEnabled(true);
    widget.refresh();
    QVERIFY(box->isChecked());
    QVERIFY(!box->accessibleName().isEmpty());
    QVERIFY(!box->accessibleDescription().isEmpty());

    // The link opens "What is sent".
    auto labels = widget.findChildren<QLabel *>();
    // The labels are kept in a variable because begin() and end() must belong to the same list;
    // two findChildren() calls would give two.
    auto link = std::find_if(labels.begin(), labels.end(),
                             [](QLabel *l) { return l->text().contains(QLatin1String("<a ")); });
    QVERIFY(link != labels.end());
    // Reached with Tab and followed with Return, as a keyboard user does.
    QApplication::setActiveWindow(&widget);
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Tab);
    // Holds only while the link is the next stop after the check box in the tab order; a focusable
    // widget placed between them breaks this test.
    QVERIFY((*link)->hasFocus());
    QTest::keyClick(*link, Qt::Key_Return);
    QVERIFY(widget.auditLogDialog()->isVisible());
    widget.auditLogDialog()->close();
}

void tst_QraWidgets::consentForcedOff_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("DO_NOT_TRACK=1") << QByteArray("DO_NOT_TRACK") << QByteArray("1");
    QTest::newRow("QRA_REPORTING=off") << QByteArray("QRA_REPORTING") << QByteArray("off");
}

// The environment wins: the switch cannot be turned on and the widget says
// why, instead of storing a choice that changes nothing.
void tst_QraWidgets::consentForcedOff()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    // Set before the plug-in is constructed and initialised, so that it meets the variable from
    // the start.
    qputenv(variable.constData(), value);
    QraPlugin plugin;
    plugin.init(QStringLiteral("UA-1"), QStringLiteral("G-1"), QStringLiteral("Editor"),
                QStringLiteral("1.0"), QUrl(), QUrl());
    QraConsentWidget widget(&plugin);
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    auto *box = widget.findChild<QCheckBox *>();
    QVERIFY(!box->isChecked());
    QVERIFY(!box->isEnabled());
    QLabel *notice = nullptr;
    for (QLabel *label : widget.findChildren<QLabel *>()) {
        if (label->text().contains(QLatin1String("environment")))
            notice = label;
    }
    QVERIFY(notice);
    QVERIFY(notice->isVisible());
    // Expected in both rows: the notice names DO_NOT_TRACK even when QRA_REPORTING is the variable
    // that is set.
    QVERIFY(notice->text().contains(QLatin1String("DO_NOT_TRACK")));
    QTest::mouseClick(box, Qt::LeftButton);
    QVERIFY(!box->isChecked());
    // init() emptied the store, so a key found here would have been written by the plug-in, the
    // widget or the click on the disabled box.
    QVERIFY(!store().contains(QStringLiteral("Editor_reporting")));
    qunsetenv(variable.constData());
}

// Takes the dialog from its empty state through live entries and back. The locals are destroyed in
// reverse order: the dialog before the plug-in it points to, and both before the directory that
// holds the log.
void tst_QraWidgets::dialogEmptyAndOn()
{
    QTemporaryDir dir;
    QraPlugin plugin;
    plugin.init(QStringLiteral("UA-1"), QStringLiteral("G-1"), QStringLiteral("Editor"),
                QStringLiteral("1.0"), QUrl(), QUrl());
    QraAuditLogDialog dialog(&plugin);
    // The logs directory does not exist yet; turning the log on has to create it, as checked
    // below.
    dialog.setDefaultLogFile(dir.filePath(QStringLiteral("logs/audit.jsonl")));
    // A short interval keeps the QTRY_ checks quick, since new lines are expected to show up
    // without a call to refresh from here.
    dialog.setRefreshInterval(50);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *pages = dialog.findChild<QStackedWidget *>();
    auto *keep = dialog.findChild<QCheckBox *>();
    // Page 0 is the empty state, page 1 the list of requests.
    QCOMPARE(pages->currentIndex(), 0);
    QVERIFY(!keep->isChecked());

    // The switch of the empty state turns the log on where the host said.
    keep->setFocus();
    QTest::keyClick(keep, Qt::Key_Space);
    QCOMPARE(plugin.auditLog(), dir.filePath(QStringLiteral("logs/audit.jsonl")));
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("logs"))).isDir());

    // Lines the transport appends show up while the dialog is open, the
    // newest selected and shown whole.
    append(plugin.auditLog(), auditLine("ga4", "tid=G-1&ep.zu_label1=R%26D"));
    // QTRY_COMPARE runs the event loop while it polls, which lets the dialog's refresh happen; a
    // plain QCOMPARE would look too early.
    QTRY_COMPARE(dialog.requestCount(), 1);
    QCOMPARE(pages->currentIndex(), 1);
    append(plugin.auditLog(),
           auditLine("bigdata", "{\"product\":\"Editor\"}", "503", "\"spooled\""));
    QTRY_COMPARE(dialog.requestCount(), 2);
    auto *detail = dialog.findChild<QPlainTextEdit *>();
    // The space after the colon comes from the indented form; the logged text is
    // {"product":"Editor"} without one.
    QTRY_VERIFY(detail->toPlainText().contains(QLatin1String("\"product\": \"Editor\"")));
    QVERIFY(detail->toPlainText().contains(QLatin1String("Spool: spooled")));
    auto *table = dialog.findChild<QTableView *>();
    table->setFocus();
    // Moves the selection from the second entry to the first, and the detail must follow with the
    // decoded query: R%26D reads R&D.
    QTest::keyClick(table, Qt::Key_Up);
    QVERIFY(detail->toPlainText().contains(QLatin1String("ep.zu_label1 = R&D")));

    keep->setChecked(false);
    QVERIFY(plugin.auditLog().isEmpty());
    QCOMPARE(pages->currentIndex(), 0);
}

// Written out instead of using QTEST_MAIN because the environment has to be ready before
// QApplication exists: the platform plug-in is chosen in its constructor, and QSettings finds its
// directory through XDG_CONFIG_HOME. The user's own settings thus stay untouched by init(). config
// is declared first, so the directory outlives the application and the tests.
int main(int argc, char **argv)
{
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", config.path().toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    tst_QraWidgets tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_qrawidgets.moc"
