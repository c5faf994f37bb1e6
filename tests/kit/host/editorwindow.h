// A small text editor that reports what its user does: New, Open, Save and
// Export, with Preferences holding the consent switch and Help showing what
// is sent.
#ifndef EDITORWINDOW_H
#define EDITORWINDOW_H

#include <QtCore/QPointer>
#include <QtWidgets/QMainWindow>

class QDialog;
class QPlainTextEdit;
class QraAuditLogDialog;
class QraInterface;

class EditorWindow : public QMainWindow
{
    Q_OBJECT
public:
    // plugin is the Qra instance, or null when it failed to load (for the
    // reason given): the editor then works without statistics.
    explicit EditorWindow(QObject *plugin, const QString &unavailable = QString(),
                          QWidget *parent = nullptr);
    ~EditorWindow() override;

    bool openFile(const QString &path);
    bool saveFile(const QString &path);
    bool exportFile(const QString &path);

    // Made on first use.
    QDialog *preferencesDialog();
    QraAuditLogDialog *auditLogDialog();

public slots:
    void newDocument();
    void showPreferences();
    void showWhatIsSent();

private:
    void open();
    void save();
    void exportAs();
    void report(const QString &category, const QString &action, const QString &label);
    void setFile(const QString &path);

    QPointer<QObject> mPlugin;
    QraInterface *mQra;
    QPlainTextEdit *mText;
    QString mFile;
    QPointer<QDialog> mPreferences;
    QPointer<QraAuditLogDialog> mAuditLog;
};

#endif // EDITORWINDOW_H
