/*
 * Plays one fixed session against a plug-in and writes down, call by call, what each sink should
 * receive for it. load() must succeed first, since run() and report() use the interface pointer
 * unchecked; run() then sets consent and audit log, initialises the plug-in and makes the calls in
 * order. shutDown() ends it and clears the pointers, while the recorded results stay readable. The
 * expected counts depend on whether reporting was on right after init.
 */
#include "demohost.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QUrl>

namespace {
const QString kUaId = QStringLiteral("UA-000000-2");
const QString kGa4Id = QStringLiteral("G-QRADEMO01");

QraBag event(const QString &category, const QString &action, const QStringList &labels = {})
{
    QraBag record;
    record.category = category;
    record.action = action;
    record.labels = labels;
    record.account = QStringLiteral("demo.user@example.org");
    record.isLogin = true;
    record.pid = QStringLiteral("demo-pid-1");
    return record;
}
} // namespace

DemoHost::DemoHost(const QString &pluginFile)
    : mLoader(pluginFile)
{ }

DemoHost::~DemoHost()
{
    shutDown();
}

bool DemoHost::load(QString *error)
{
    // The metadata is read without loading the library, so a file with the wrong identity is
    // turned away before any of its code runs.
    const QJsonObject meta = mLoader.metaData();
    if (meta.isEmpty()) {
        *error = QStringLiteral("%1 is not a Qt plug-in: %2")
                     .arg(mLoader.fileName(), mLoader.errorString());
        return false;
    }
    const QString iid = meta.value(QLatin1String("IID")).toString();
    const QString className = meta.value(QLatin1String("className")).toString();
    if (iid != QLatin1String("Plugin.PublicLibrary.Module.QraPlugin")
        || className != QLatin1String("QraPlugin")) {
        *error = QStringLiteral("unexpected plug-in %1 (%2)").arg(className, iid);
        return false;
    }
    // This loads the library and creates its root object. On failure it is null, and qobject_cast
    // of null is null again, so the single test of mQra below covers both cases.
    QObject *instance = mLoader.instance();
    mQra = qobject_cast<QraInterface *>(instance);
    mControl = qobject_cast<QraControlInterface *>(instance);
    // Kept apart from mControl because shutDown() clears that pointer, and hasControl() is still
    // asked afterwards.
    mHasControl = mControl;
    if (!mQra) {
        *error = QStringLiteral("the plug-in does not implement %1: %2")
                     .arg(QStringLiteral(QraInterface_iid), mLoader.errorString());
        return false;
    }
    return true;
}

QString DemoHost::version() const
{
    return mQra ? mQra->getVersion() : QString();
}

void DemoHost::report(QraBag record, bool sync, const QString &what)
{
    Report entry;
    entry.what = what;
    entry.action = record.action;
    // One request for each of the three sinks, or none at all when reporting is off: the
    // expectation follows the consent, not the call.
    entry.uaHits = entry.ga4Hits = entry.documents = mReportingEnabled ? 1 : 0;
    entry.synchronous = sync;
    mReports << entry;
    mQra->dataReport(record, sync);
}

void DemoHost::run(const Session &session, const std::function<void(int)> &pump,
                   const std::function<int(const QString &)> &arrived)
{
    const QStringList &adHocEvent = session.adHocEvent;
    // Only a refusal is passed on. A session that did not decline leaves the reporting setting as
    // it is, so an earlier choice in the settings store is not overridden from here.
    if (mControl) {
        // As a settings dialog would before the first report; init keeps
        // the choice in the settings store.
        if (session.declined)
            mControl->setReportingEnabled(false);
        mControl->setAuditLog(session.auditLog);
    }
    // Given before init: the plug-in keeps it and delivers it once the
    // big-data dealer exists.
    mQra->setTrackId(QStringLiteral("demo-cross-end-7"));
    mEntryType = mQra->init(kUaId, kGa4Id, QStringLiteral("QraDemo"), QStringLiteral("1.0.0"),
                            QUrl(QStringLiteral("https://example.org/qra-demo/welcome")),
                            QUrl(QStringLiteral("https://example.org/qra-demo/whats-new")));
    // The environment (DO_NOT_TRACK=1, QRA_REPORTING=off) may say no as well.
    mReportingEnabled = !mControl || mControl->reportingEnabled();
    pump(250); // the track-id poll runs in this thread's event loop

    // The same record opens and closes the core function: it is passed again with false at the end
    // of the session.
    QraBag start = event(QString(), QString());
    start.coreFuncName = QStringLiteral("convert");
    mQra->coreFuncFlag(start, true);
    const int sent = mReportingEnabled ? 1 : 0;
    // Entered by hand, because report() only wraps dataReport(); the action here is the one the
    // requests are expected to carry, not one set in the record.
    mReports << Report {QStringLiteral("coreFuncFlag(convert, start)"),
                        QStringLiteral("CoreFuncStart"),
                        sent,
                        sent,
                        sent,
                        false};

    report(event(QStringLiteral("Document"), QStringLiteral("Open"), {QStringLiteral("pdf")}),
           false, QStringLiteral("dataReport(Document/Open, async)"));
    QraBag exportEvent = event(QStringLiteral("Export"), QStringLiteral("ExportAs"),
                               {QStringLiteral("pdf"), QStringLiteral("a4")});
    exportEvent.dimension = QStringLiteral("&cd1=trial&cd2=linux");
    exportEvent.keyPoint = QStringLiteral("export-dialog");
    exportEvent.coreFuncName = QStringLiteral("convert");
    exportEvent.funcStep = 2;
    report(exportEvent, false, QStringLiteral("dataReport(Export/ExportAs, async)"));
    report(event(QStringLiteral("View"), QStringLiteral("Zoom"), {QStringLiteral("150%")}), false,
           QStringLiteral("dataReport(View/Zoom, async)"));
    if (!adHocEvent.isEmpty()) {
        // The first two parts are category and action, the rest are labels: Tools, Measure, ruler
        // gives the single label ruler and is listed as Tools/Measure/ruler. With just two parts
        // mid(2) is empty and the event has no labels.
        report(event(adHocEvent.value(0), adHocEvent.value(1), adHocEvent.mid(2)), false,
               QStringLiteral("dataReport(%1, async, from the command line)")
                   .arg(adHocEvent.join(QLatin1Char('/'))));
    }

    // A synchronous report is sent in this thread when the network is usable:
    // it has then fully arrived by the time dataReport returns.
    report(event(QStringLiteral("Document"), QStringLiteral("Save"), {QStringLiteral("docx")}),
           true, QStringLiteral("dataReport(Document/Save, sync)"));
    // Three means one request for each sink. The count has to be taken directly after the call,
    // before an event loop or a wait gives other threads time to deliver the rest.
    mSyncFromHost = arrived(QStringLiteral("Save")) == 3;

    // Both property ids travel in one value, here UA-000000-2*Morvik*G-QRADEMO01.
    mQra->reportSpecial({{QStringLiteral("tid"), QStringLiteral("%1*Morvik*%2").arg(kUaId, kGa4Id)},
                         {QStringLiteral("sendGa3"), true},
                         {QStringLiteral("sendIt"), true},
                         {QStringLiteral("name"), QStringLiteral("QraDemo")},
                         {QStringLiteral("version"), QStringLiteral("1.0.0")},
                         {QStringLiteral("category"), QStringLiteral("Promotion")},
                         {QStringLiteral("action"), QStringLiteral("OfferShown")},
                         {QStringLiteral("label"), QStringLiteral("spring")},
                         {QStringLiteral("pid"), 4711}});
    mReports << Report {QStringLiteral("reportSpecial(Promotion/OfferShown, sendGa3, sendIt)"),
                        QStringLiteral("OfferShown"),
                        sent,
                        sent,
                        sent,
                        false};

    mQra->coreFuncFlag(start, false);
    mReports << Report {QStringLiteral("coreFuncFlag(convert, end)"),
                        QStringLiteral("CoreFuncEnd"),
                        sent,
                        sent,
                        sent,
                        false};
}

void DemoHost::shutDown(int flushMs)
{
    // Makes a second call harmless: after an explicit shut-down the destructor comes here again,
    // finds no plug-in and leaves the flush results untouched. A failed load() ends here too.
    if (!mQra)
        return;
    // Records still queued when the instance goes are dropped by design:
    // the flush lets the workers finish first, with or without an event loop.
    if (mControl) {
        QElapsedTimer flushing;
        flushing.start();
        mFlushed = mControl->flush(flushMs);
        mFlushMs = flushing.elapsed();
        // Read before the delete, since the control interface belongs to the instance that goes
        // next.
        mPendingAfterFlush = mControl->pendingReports();
    }
    // The instance has to go before the library is unloaded, because its destructor is code in
    // that library. Both pointers led to this object and are cleared with it.
    delete mLoader.instance();
    mQra = nullptr;
    mControl = nullptr;
    mLoader.unload();
}
