/*
 * Shows a plug-in's reporting state as a checkbox and passes the user's choice back to it. The
 * plug-in holds the truth: refresh() copies its state into the controls, and setReporting() writes
 * a change, then refreshes from what the plug-in now says. The plug-in is held weakly and cast
 * anew on each use, so once it is gone the next refresh() disables the switch and link. The link
 * opens a single audit log dialog that is created on demand.
 */
#include "qraconsentwidget.h"

#include "qraauditlogdialog.h"

#include <qra/qracontrol.h>

#include <QtGui/QKeyEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

QraConsentWidget::QraConsentWidget(QObject *plugin, QWidget *parent)
    : QWidget(parent)
    , mPlugin(plugin)
    , mSwitch(new QCheckBox(tr("&Send usage statistics"), this))
    , mExplanation(new QLabel(this))
    , mNotice(new QLabel(this))
    , mLink(new QLabel(this))
{
    setAccessibleName(tr("Usage statistics"));
    mSwitch->setAccessibleName(tr("Send usage statistics"));
    // toggled also fires on changes made in code, which is why refresh() blocks the switch's
    // signals.
    connect(mSwitch, &QCheckBox::toggled, this, &QraConsentWidget::setReporting);

    mExplanation->setWordWrap(true);
    mExplanation->setAccessibleName(tr("What the statistics are"));
    setExplanation(tr("Which features you use (such as \"Export as PDF\"), the product's version "
                      "and the computer's brand and model go to the maker and to Google "
                      "Analytics, with a random number that stands for this installation. "
                      "\"What is sent\" shows every request."));

    mNotice->setWordWrap(true);
    mNotice->setAccessibleName(tr("Why the statistics are off"));
    mNotice->setText(tr("Turned off for this session by the environment (DO_NOT_TRACK or "
                        "QRA_REPORTING): nothing is sent, whatever the switch says."));

    mLink->setText(QStringLiteral("<a href=\"#what-is-sent\">%1</a>").arg(tr("What is sent…")));
    mLink->setTextFormat(Qt::RichText);
    mLink->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    mLink->setFocusPolicy(Qt::StrongFocus);
    mLink->setAccessibleName(tr("What is sent"));
    connect(mLink, &QLabel::linkActivated, this, &QraConsentWidget::showWhatIsSent);
    mLink->installEventFilter(this);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(QMargins());
    layout->addWidget(mSwitch);
    layout->addWidget(mExplanation);
    layout->addWidget(mNotice);
    layout->addWidget(mLink);
    setTabOrder(mSwitch, mLink);
    refresh();
}

QraConsentWidget::~QraConsentWidget() = default;

void QraConsentWidget::setExplanation(const QString &text)
{
    mExplanation->setText(text);
    mSwitch->setAccessibleDescription(text);
}

QString QraConsentWidget::explanation() const
{
    return mExplanation->text();
}

// The newer interface is asked first because it can tell the environment's refusal from the
// user's. With the older one alone the state is just on or off, so the notice stays hidden. With
// neither, the switch is unchecked and disabled.
void QraConsentWidget::refresh()
{
    auto *control = qobject_cast<QraControlInterface *>(mPlugin.data());
    auto *control11 = qobject_cast<QraControlInterface11 *>(mPlugin.data());
    QraControlInterface11::ReportingState state = QraControlInterface11::ReportingOffByUser;
    if (control11)
        state = control11->reportingState();
    else if (control && control->reportingEnabled())
        state = QraControlInterface11::ReportingOn;
    const bool forced = state == QraControlInterface11::ReportingOffByEnvironment;
    {
        // Without the blocker, setChecked() would call setReporting(), write the displayed state
        // back to the plug-in and emit reportingChanged for a mere refresh.
        const QSignalBlocker blocker(mSwitch);
        mSwitch->setChecked(state == QraControlInterface11::ReportingOn);
    }
    mSwitch->setEnabled(control && !forced);
    mNotice->setVisible(forced);
    mLink->setEnabled(control);
}

// The signal carries the value read back, not the one asked for: if the plug-in stays off after a
// tick, the switch returns to unchecked and listeners get false.
void QraConsentWidget::setReporting(bool enabled)
{
    auto *control = qobject_cast<QraControlInterface *>(mPlugin.data());
    if (!control)
        return;
    control->setReportingEnabled(enabled);
    refresh();
    emit reportingChanged(control->reportingEnabled());
}

// A rich-text label selects its link only on a second Tab; Return or Space
// on the focused label follows the link at once.
bool QraConsentWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == mLink && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
            showWhatIsSent();
            // Consumes the key, so the label doesn't act on the same press as well.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// The dialog is a child of this widget and is deleted with it. If it is destroyed earlier, the
// QPointer turns null and the next call makes a new one.
QraAuditLogDialog *QraConsentWidget::auditLogDialog()
{
    if (!mDialog)
        mDialog = new QraAuditLogDialog(mPlugin.data(), this);
    return mDialog;
}

void QraConsentWidget::showWhatIsSent()
{
    QraAuditLogDialog *dialog = auditLogDialog();
    // The dialog is reused, so it is brought up to date before it shows; raise() and
    // activateWindow() matter when it is already open behind other windows.
    dialog->refresh();
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}
