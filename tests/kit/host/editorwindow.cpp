/*
 * Runs a plain-text document through New, Open, Save and Export and reports each through the
 * plugin's interface. The menu's Open, Save and Export ask for a path and hand it to openFile(),
 * saveFile() or exportFile(), which show no dialog and can be called directly; their result
 * decides on a warning. mFile holds the path that the title shows and Save reuses. Each report
 * first checks both the interface and the guarded plugin pointer, so editing goes on without a
 * plugin. Preferences and the audit log are kept once made and refreshed before they are shown.
 */
#include "editorwindow.h"

#include <qra/qraauditlogdialog.h>
#include <qra/qraconsentwidget.h>
#include <qra/qrainterface.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtGui/QTextDocumentWriter>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QStatusBar>
#include <QtWidgets/QVBoxLayout>

// The cast yields null for a null plugin and for an object that lacks the interface. mQra is a raw
// pointer that stays set when the plugin is destroyed, while mPlugin turns null; hence the
// reporting code tests both.
EditorWindow::EditorWindow(QObject *plugin, const QString &unavailable, QWidget *parent)
    : QMainWindow(parent)
    , mPlugin(plugin)
    , mQra(qobject_cast<QraInterface *>(plugin))
    , mText(new QPlainTextEdit(this))
{
    mText->setAccessibleName(tr("Document"));
    setCentralWidget(mText);

    QMenu *file = menuBar()->addMenu(tr("&File"));
    file->addAction(tr("&New"), this, &EditorWindow::newDocument, QKeySequence::New);
    file->addAction(tr("&Open…"), this, &EditorWindow::open, QKeySequence::Open);
    file->addAction(tr("&Save…"), this, &EditorWindow::save, QKeySequence::Save);
    file->addAction(tr("&Export…"), this, &EditorWindow::exportAs, tr("Ctrl+E"));
    file->addSeparator();
    file->addAction(tr("&Quit"), this, &QWidget::close, QKeySequence::Quit);
    QMenu *edit = menuBar()->addMenu(tr("&Edit"));
    edit->addAction(tr("&Preferences…"), this, &EditorWindow::showPreferences,
                    QKeySequence::Preferences);
    QMenu *help = menuBar()->addMenu(tr("&Help"));
    help->addAction(tr("&What Is Sent"), this, &EditorWindow::showWhatIsSent);

    if (!mQra)
        statusBar()->showMessage(tr("Usage statistics are unavailable: %1").arg(unavailable));
    setFile(QString());
    resize(640, 420);
}

EditorWindow::~EditorWindow() = default;

void EditorWindow::report(const QString &category, const QString &action, const QString &label)
{
    if (!mQra || !mPlugin)
        return;
    QraBag record;
    record.category = category;
    record.action = action;
    record.labels.append(label);
    mQra->dataReport(record, false);
}

// An empty path means a document without a file: the title says Untitled and the next save() asks
// for a path. For /tmp/letter.txt the title starts with letter.txt.
void EditorWindow::setFile(const QString &path)
{
    mFile = path;
    setWindowTitle(
        tr("%1 – Kit Editor").arg(path.isEmpty() ? tr("Untitled") : QFileInfo(path).fileName()));
}

void EditorWindow::newDocument()
{
    mText->clear();
    setFile(QString());
    report(QStringLiteral("File"), QStringLiteral("New"), QString());
}

void EditorWindow::open()
{
    // A cancelled dialog returns an empty path, which is neither opened nor warned about; save()
    // and exportAs() treat it the same way.
    const QString path = QFileDialog::getOpenFileName(this, tr("Open"));
    if (!path.isEmpty() && !openFile(path))
        QMessageBox::warning(this, tr("Open"), tr("Cannot read %1.").arg(path));
}

// The text and mFile change only once the file is open, so a failed open keeps the current
// document. Only the suffix is reported, "txt" for letter.txt, not the name or path.
bool EditorWindow::openFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    mText->setPlainText(QString::fromUtf8(file.readAll()));
    setFile(path);
    report(QStringLiteral("File"), QStringLiteral("Open"), QFileInfo(path).suffix());
    return true;
}

void EditorWindow::save()
{
    const QString path = mFile.isEmpty() ? QFileDialog::getSaveFileName(this, tr("Save")) : mFile;
    if (!path.isEmpty() && !saveFile(path))
        QMessageBox::warning(this, tr("Save"), tr("Cannot write %1.").arg(path));
}

bool EditorWindow::saveFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate)
        || file.write(mText->toPlainText().toUtf8()) < 0)
        return false;
    setFile(path);
    report(QStringLiteral("File"), QStringLiteral("Save"), QFileInfo(path).suffix());
    return true;
}

// Unlike save() it asks each time, and exportFile() leaves mFile alone, so a later Save still goes
// to the document's own file.
void EditorWindow::exportAs()
{
    const QString path = QFileDialog::getSaveFileName(
        this, tr("Export"), QString(), tr("Web page (*.html);;OpenDocument (*.odt)"));
    if (!path.isEmpty() && !exportFile(path))
        QMessageBox::warning(this, tr("Export"), tr("Cannot export to %1.").arg(path));
}

// Export is the editor's core function: its start and end go out as a
// pair, tied together by the function's name.
bool EditorWindow::exportFile(const QString &path)
{
    // Only a path ending in .odt is written as ODF; any other, with or without a suffix, becomes
    // HTML.
    const QByteArray format = path.endsWith(QLatin1String(".odt")) ? "ODF" : "HTML";
    QraBag core;
    core.coreFuncName = QStringLiteral("export");
    if (mQra && mPlugin)
        mQra->coreFuncFlag(core, true);
    QTextDocumentWriter writer(path, format);
    const bool written = writer.write(mText->document());
    // Sent whether or not the write worked, so that a start gets its end; the result goes out in
    // the separate report below.
    if (mQra && mPlugin)
        mQra->coreFuncFlag(core, false);
    report(QStringLiteral("Export"), QString::fromLatin1(format),
           written ? QStringLiteral("ok") : QStringLiteral("failed"));
    return written;
}

QDialog *EditorWindow::preferencesDialog()
{
    if (!mPreferences) {
        mPreferences = new QDialog(this);
        mPreferences->setWindowTitle(tr("Preferences"));
        auto *consent = new QraConsentWidget(mPlugin.data(), mPreferences);
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, mPreferences);
        connect(buttons, &QDialogButtonBox::rejected, mPreferences, &QDialog::reject);
        auto *layout = new QVBoxLayout(mPreferences);
        layout->addWidget(consent);
        layout->addWidget(buttons);
        // The dialog's height follows its wrapped texts at its width, also
        // when the environment's notice shows up: a window's default size
        // leaves word-wrapped labels a line short.
        layout->setSizeConstraint(QLayout::SetFixedSize);
        // The fixed size constraint keeps the user from resizing the dialog, so this minimum sets
        // the width at which the texts wrap.
        consent->setMinimumWidth(480);
    }
    return mPreferences;
}

QraAuditLogDialog *EditorWindow::auditLogDialog()
{
    if (!mAuditLog)
        mAuditLog = new QraAuditLogDialog(mPlugin.data(), this);
    return mAuditLog;
}

void EditorWindow::showPreferences()
{
    QDialog *dialog = preferencesDialog();
    // Closing only hides the dialog, so without this the switch could still show an earlier state.
    if (auto *consent = dialog->findChild<QraConsentWidget *>())
        consent->refresh();
    dialog->show();
    // The consent widget's texts wrap: its height follows the width.
    dialog->adjustSize();
    dialog->raise();
}

void EditorWindow::showWhatIsSent()
{
    QraAuditLogDialog *dialog = auditLogDialog();
    dialog->refresh();
    dialog->show();
    dialog->raise();
}
