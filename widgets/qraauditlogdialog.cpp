/*
 * Shows the requests in the plug-in's audit log as a table, with the selected one in full below,
 * and lets the user turn the log on or off. The plug-in holds the setting: refresh() asks it for
 * the current path and brings the check box, model, page and status line into step with it. That
 * happens at construction, on each timer tick while the dialog is visible, and after the user
 * toggles the box. Selection changes and model resets both lead to showSelected(), which rewrites
 * the detail pane.
 */
#include "qraauditlogdialog.h"

#include "qraauditlogmodel.h"

#include <qra/qracontrol.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>
#include <QtGui/QFontDatabase>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSplitter>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QTableView>
#include <QtWidgets/QVBoxLayout>

namespace {
// Used as indexes into mPages, so the order must match that of the addWidget() calls in the
// constructor.
enum Page { EmptyPage, LogPage };
}

// A null plug-in, or one without the control interface, leaves mControl null; the dialog then
// opens with the check box disabled and a message in place of the table.
QraAuditLogDialog::QraAuditLogDialog(QObject *plugin, QWidget *parent)
    : QDialog(parent)
    , mPlugin(plugin)
    , mControl(qobject_cast<QraControlInterface *>(plugin))
    , mDefaultLogFile(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                      + QStringLiteral("/qra-audit.jsonl"))
    , mModel(new QraAuditLogModel(this))
    , mKeepLog(new QCheckBox(tr("&Keep a log of what is sent"), this))
    , mPages(new QStackedWidget(this))
    , mEmpty(new QLabel(this))
    , mTable(new QTableView(this))
    , mDetail(new QPlainTextEdit(this))
    , mStatus(new QLabel(this))
    , mTimer(new QTimer(this))
{
    setWindowTitle(tr("What Is Sent"));
    setAccessibleName(tr("What is sent"));

    mKeepLog->setAccessibleName(tr("Keep a log of what is sent"));
    mKeepLog->setToolTip(
        tr("Every request the plug-in makes, sent or not, is written to a file on this "
           "computer, so that you can see it here."));
    connect(mKeepLog, &QCheckBox::toggled, this, &QraAuditLogDialog::setLogKept);

    mEmpty->setWordWrap(true);
    mEmpty->setAlignment(Qt::AlignCenter);
    mEmpty->setAccessibleName(tr("No log"));

    // Must come before the connection to selectionModel() below, since setting a model gives the
    // view a new selection model.
    mTable->setModel(mModel);
    mTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mTable->setSelectionMode(QAbstractItemView::SingleSelection);
    mTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab moves on to the next widget instead of the next cell, so the keyboard can leave the
    // table.
    mTable->setTabKeyNavigation(false);
    mTable->verticalHeader()->hide();
    mTable->horizontalHeader()->setStretchLastSection(true);
    for (int column = 0; column < QraAuditLogModel::SpoolColumn; ++column)
        mTable->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    mTable->setAccessibleName(tr("Requests"));
    connect(mTable->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &QraAuditLogDialog::showSelected);
    // A reset drops the current row without a currentRowChanged signal, so the detail pane would
    // otherwise keep showing a request that is gone.
    connect(mModel, &QAbstractItemModel::modelReset, this, &QraAuditLogDialog::showSelected);

    mDetail->setReadOnly(true);
    mDetail->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    mDetail->setLineWrapMode(QPlainTextEdit::NoWrap);
    mDetail->setAccessibleName(tr("Selected request"));
    mDetail->setTabChangesFocus(true);

    auto *splitter = new QSplitter(Qt::Vertical, this);
    splitter->addWidget(mTable);
    splitter->addWidget(mDetail);
    splitter->setChildrenCollapsible(false);
    mPages->addWidget(mEmpty);
    mPages->addWidget(splitter);

    mStatus->setAccessibleName(tr("Log file"));
    mStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(mKeepLog);
    layout->addWidget(mPages, 1);
    layout->addWidget(mStatus);
    layout->addWidget(buttons);
    setTabOrder(mKeepLog, mTable);
    setTabOrder(mTable, mDetail);
    setTabOrder(mDetail, buttons->button(QDialogButtonBox::Close));
    resize(760, 520);

    mTimer->setInterval(1000);
    connect(mTimer, &QTimer::timeout, this, [this] {
        // A hidden dialog leaves the log unread; the first tick after it is shown catches up.
        if (isVisible())
            refresh();
    });
    mTimer->start();
    refresh();
}

QraAuditLogDialog::~QraAuditLogDialog() = default;

// Takes effect the next time the log is turned on; a log already being kept stays where it is.
void QraAuditLogDialog::setDefaultLogFile(const QString &path)
{
    mDefaultLogFile = path;
}

void QraAuditLogDialog::setRefreshInterval(int ms)
{
    mTimer->setInterval(ms);
}

int QraAuditLogDialog::requestCount() const
{
    return mModel->rowCount();
}

void QraAuditLogDialog::refresh()
{
    const QString path = mPlugin && mControl ? mControl->auditLog() : QString();
    {
        // Without the blocker, setChecked() would call setLogKept(), which would switch a log kept
        // elsewhere to the default file and refresh again.
        const QSignalBlocker blocker(mKeepLog);
        mKeepLog->setChecked(!path.isEmpty());
    }
    mKeepLog->setEnabled(mPlugin && mControl);
    // A different file starts at its newest request, whatever was selected before.
    if (path != mModel->file()) {
        mModel->setFile(path);
        if (mModel->rowCount() > 0)
            mTable->selectRow(mModel->rowCount() - 1);
    } else {
        const int before = mModel->rowCount();
        // Has to be worked out before the model reads on. With 5 rows and row 4 current, growth to
        // 7 selects row 6; with row 2 current the selection stays.
        const bool wasAtEnd = mTable->currentIndex().row() == before - 1;
        mModel->refresh();
        // Follow the newest request unless the user is reading an older one.
        if (mModel->rowCount() != before && (wasAtEnd || before == 0))
            mTable->selectRow(mModel->rowCount() - 1);
    }
    if (path.isEmpty()) {
        mEmpty->setText(mPlugin && mControl
                            ? tr("No log of what is sent is kept. Turn it on above to see every "
                                 "request from now on.")
                            : tr("The usage-statistics plug-in is not loaded."));
        mPages->setCurrentIndex(EmptyPage);
    } else if (mModel->rowCount() == 0) {
        mEmpty->setText(tr("Nothing has been sent since the log was turned on."));
        mPages->setCurrentIndex(EmptyPage);
    } else {
        mPages->setCurrentIndex(LogPage);
    }
    updateStatus();
}

void QraAuditLogDialog::setLogKept(bool keep)
{
    if (!mPlugin || !mControl)
        return;
    if (keep) {
        // The folder may not exist yet when the log is first turned on.
        QDir().mkpath(QFileInfo(mDefaultLogFile).absolutePath());
        mControl->setAuditLog(mDefaultLogFile);
    } else {
        // An empty path turns the log off; the file itself is not deleted here.
        mControl->setAuditLog(QString());
    }
    // Reads the setting back, so the box shows what the plug-in really has and not just what was
    // clicked.
    refresh();
}

void QraAuditLogDialog::showSelected()
{
    const int row = mTable->currentIndex().row();
    // The row is -1 when nothing is selected.
    if (row < 0 || row >= mModel->rowCount()) {
        mDetail->clear();
        return;
    }
    const QraAuditEntry &e = mModel->entry(row);
    // All three values go into one arg() call, so a "%2" inside an endpoint is not taken for a
    // placeholder.
    QString text = tr("Time: %1\nEndpoint: %2\nOutcome: %3")
                       .arg(e.time.isValid() ? e.time.toString(Qt::ISODateWithMs) : e.timeText,
                            e.endpoint, e.outcome);
    if (e.replay)
        text += QLatin1Char('\n') + tr("Sent again from the spool");
    if (!e.spool.isEmpty())
        text += QLatin1Char('\n') + tr("Spool: %1").arg(e.spool);
    // The sink decides how the request is read: as JSON or as form pairs.
    text += QStringLiteral("\n\n") + QraAuditEntry::readableRequest(e.sink, e.request);
    mDetail->setPlainText(text);
}

void QraAuditLogDialog::updateStatus()
{
    const QString path = mModel->file();
    if (path.isEmpty()) {
        mStatus->clear();
        return;
    }
    // The path goes in last, because a later arg() would also replace a "%1" found within it.
    QString text = tr("Requests: %1, in %2").arg(mModel->rowCount()).arg(path);
    if (mModel->skippedLines() > 0)
        text += QStringLiteral("; ")
            + tr("unreadable lines skipped: %1").arg(mModel->skippedLines());
    mStatus->setText(text);
}
