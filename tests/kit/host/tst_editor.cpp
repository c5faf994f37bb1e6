// The example editor driven offscreen against the kit's module and a real
// collector (the environment names its endpoints): the "What is sent"
// dialog lists the requests the editor's actions made, the consent switch
// stores the user's choice and is honoured, and the environment's verdict
// is shown. Screenshots of Preferences and of the dialog go to
// QRA_SCREENSHOT_DIR.
#include "editorwindow.h"

#include <qra/qraauditlogdialog.h>
#include <qra/qraconsentwidget.h>
#include <qra/qraloader.h>

#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QTableView>

#include <memory>

// The tests run in the order declared and build on each other: consentStoredAndHonoured() needs
// the requests that auditLogListsRequests() logged, and environmentOverride() needs the choice
// that consentStoredAndHonoured() left stored as true. The first two share one plugin and window;
// the last starts its own.
class tst_Editor : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void auditLogListsRequests();
    void consentStoredAndHonoured();
    void environmentOverride();

private:
    void startPlugin();
    void screenshot(QWidget *widget, const QString &name);
    static QCheckBox *consentSwitch(QDialog *preferences);

    QTemporaryDir mWork;
    // Declared before mWindow so that it is destroyed after it: the window holds pointers to the
    // plugin's instance.
    std::unique_ptr<QraLoader> mQra;
    std::unique_ptr<EditorWindow> mWindow;
};

// Also used to restart under a changed environment. The old window goes first, as it points to the
// old plugin; the assignment then destroys the old loader before load() runs on the new one.
void tst_Editor::startPlugin()
{
    mWindow.reset();
    mQra = std::make_unique<QraLoader>();
    QVERIFY2(mQra->load(), qPrintable(mQra->errorString()));
    mQra->reporting()->init(QStringLiteral("UA-KIT-1"), QStringLiteral("G-KIT"),
                            QStringLiteral("KitEditor"), QStringLiteral("1.0"), QUrl(), QUrl());
    mWindow = std::make_unique<EditorWindow>(mQra->instance());
    mWindow->show();
    QVERIFY(QTest::qWaitForWindowExposed(mWindow.get()));
}

// Does nothing unless QRA_SCREENSHOT_DIR is set. The folder must already exist, since saving an
// image does not create it.
void tst_Editor::screenshot(QWidget *widget, const QString &name)
{
    const QString dir = qEnvironmentVariable("QRA_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    const QString file = QDir(dir).filePath(name);
    QVERIFY2(widget->grab().save(file, "PNG"), qPrintable(file));
}

// Null when either widget is not found, so callers verify the result before using it.
QCheckBox *tst_Editor::consentSwitch(QDialog *preferences)
{
    auto *consent = preferences->findChild<QraConsentWidget *>();
    return consent ? consent->findChild<QCheckBox *>() : nullptr;
}

void tst_Editor::initTestCase()
{
    QVERIFY(mWork.isValid());
    startPlugin();
}

void tst_Editor::auditLogListsRequests()
{
    QraAuditLogDialog *dialog = mWindow->auditLogDialog();
    dialog->setDefaultLogFile(mWork.filePath(QStringLiteral("audit/what-is-sent.jsonl")));
    mWindow->showWhatIsSent();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QCOMPARE(dialog->requestCount(), 0);
    auto *keep = dialog->findChild<QCheckBox *>();
    QVERIFY(keep && !keep->isChecked());
    // Aims near the left edge, where the box is drawn: a click in the middle of a wide checkbox
    // can land past its text and toggle nothing.
    QTest::mouseClick(keep, Qt::LeftButton, {}, QPoint(8, keep->height() / 2));
    QCOMPARE(mQra->control()->auditLog(), dialog->defaultLogFile());

    mWindow->findChild<QPlainTextEdit *>()->setPlainText(QStringLiteral("Dear reader,"));
    mWindow->newDocument();
    QVERIFY(mWindow->saveFile(mWork.filePath(QStringLiteral("letter.txt"))));
    QVERIFY(mWindow->exportFile(mWork.filePath(QStringLiteral("letter.html"))));
    // Waits until the reports have gone out, so that the refresh finds their requests in the log.
    QVERIFY(mQra->control()->flush(20000));
    // Five reports (New, Save, Export's start, end and result), three sinks each.
    dialog->refresh();
    QTRY_COMPARE(dialog->requestCount(), 15);

    auto *table = dialog->findChild<QTableView *>();
    auto *detail = dialog->findChild<QPlainTextEdit *>();
    QSet<QString> sinks;
    bool sawCoreStart = false;
    for (int row = 0; row < table->model()->rowCount(); ++row) {
        sinks << table->model()->index(row, 1).data().toString();
        const QString outcome = table->model()->index(row, 3).data().toString();
        // The prefix accepts any status that starts with 2, such as 204. The host compared next
        // shows that the request went to the local collector.
        QVERIFY2(outcome.startsWith(QLatin1String("sent (2")), qPrintable(outcome));
        QCOMPARE(table->model()->index(row, 2).data().toString(), QStringLiteral("127.0.0.1"));
        table->selectRow(row);
        const QString text = detail->toPlainText();
        if (text.contains(QLatin1String("\"event_action\": \"CoreFuncStart\""))) {
            QVERIFY2(text.contains(QLatin1String("\"core_func_name\": \"export\"")),
                     qPrintable(text));
            sawCoreStart = true;
        }
    }
    QCOMPARE(sinks.size(), 3);
    QVERIFY(sawCoreStart);
    // A GA4 request as its parameters, one a line. The sinks' workers write
    // the log in whichever order they send.
    int ga4Row = -1;
    for (int row = 0; row < table->model()->rowCount() && ga4Row < 0; ++row) {
        if (table->model()->index(row, 1).data().toString() == QLatin1String("Google Analytics 4"))
            ga4Row = row;
    }
    QVERIFY(ga4Row >= 0);
    table->selectRow(ga4Row);
    // The leading line break makes sure that tid starts a line of its own rather than sitting
    // inside a query string.
    QTRY_VERIFY(detail->toPlainText().contains(QLatin1String("\ntid = ")));
    screenshot(dialog, QStringLiteral("audit-log.png"));
}

void tst_Editor::consentStoredAndHonoured()
{
    QraAuditLogDialog *dialog = mWindow->auditLogDialog();
    // The window still holds the dialog of the previous test, so after a full run of that test the
    // count is 15 here.
    const int before = dialog->requestCount();
    QVERIFY(before > 0);
    mWindow->showPreferences();
    QDialog *preferences = mWindow->preferencesDialog();
    QVERIFY(QTest::qWaitForWindowExposed(preferences));
    QCheckBox *box = consentSwitch(preferences);
    QVERIFY(box);
    QVERIFY(box->isChecked());
    QVERIFY(box->isEnabled());
    screenshot(preferences, QStringLiteral("preferences.png"));

    box->setFocus();
    // Space toggles the focused checkbox whatever its size, so no click position is needed.
    QTest::keyClick(box, Qt::Key_Space);
    QVERIFY(!mQra->control()->reportingEnabled());
    const QSettings store(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("velmora"),
                          QStringLiteral("Qt"));
    QCOMPARE(store.value(QStringLiteral("KitEditor_reporting")).toBool(), false);
    mWindow->newDocument();
    QVERIFY(mQra->control()->flush(20000));
    dialog->refresh();
    QCOMPARE(dialog->requestCount(), before); // nothing left the machine

    QTest::keyClick(box, Qt::Key_Space);
    QVERIFY(mQra->control()->reportingEnabled());
    mWindow->newDocument();
    QVERIFY(mQra->control()->flush(20000));
    dialog->refresh();
    // One New report to three sinks adds three: 15 becomes 18. Had the report made while the
    // switch was off been kept and sent now, the count would be 21.
    QTRY_COMPARE(dialog->requestCount(), before + 3);
    preferences->close();
    dialog->close();
}

void tst_Editor::environmentOverride()
{
    // Set before startPlugin(), so that the new plugin instance starts under it.
    qputenv("DO_NOT_TRACK", "1");
    startPlugin();
    mWindow->showPreferences();
    QDialog *preferences = mWindow->preferencesDialog();
    QVERIFY(QTest::qWaitForWindowExposed(preferences));
    QCheckBox *box = consentSwitch(preferences);
    QVERIFY(box);
    QVERIFY(!box->isChecked());
    QVERIFY(!box->isEnabled());
    bool noticeShown = false;
    // Only a visible label counts: a notice that exists but stays hidden would tell the user
    // nothing.
    for (QLabel *label : preferences->findChildren<QLabel *>())
        noticeShown = noticeShown
            || (label->isVisible() && label->text().contains(QLatin1String("DO_NOT_TRACK")));
    QVERIFY(noticeShown);
    QCOMPARE(mQra->control11()->reportingState(), QraControlInterface11::ReportingOffByEnvironment);
    // The user's stored choice stays what it was.
    const QSettings store(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("velmora"),
                          QStringLiteral("Qt"));
    // A missing key would read as false, so true proves a stored choice, the one left by the
    // second toggle in the previous test.
    QCOMPARE(store.value(QStringLiteral("KitEditor_reporting")).toBool(), true);
    screenshot(preferences, QStringLiteral("preferences-environment.png"));
    // Cleared so that nothing later in the process inherits it. The window then goes before the
    // plugin it points to, and the flush comes before the loader is destroyed because it is
    // reached through it.
    qunsetenv("DO_NOT_TRACK");
    mWindow.reset();
    mQra->control()->flush(2000);
    mQra.reset();
}

// Written out to set the application name that the example host uses. app is declared before tc,
// so widgets still held by tc are destroyed while the application exists.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QraKitEditor"));
    tst_Editor tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_editor.moc"
