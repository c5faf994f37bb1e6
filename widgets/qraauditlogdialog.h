// "What is sent": the transport's audit log, one row per request attempt,
// the selected request shown whole. Follows the file while open.
//
//   QraAuditLogDialog dialog(loader.instance(), this);
//   dialog.exec();
//
// plugin is the Qra instance (it answers the control interface); the
// dialog reads and sets its audit log. Use it in the host's thread.
#ifndef QRAAUDITLOGDIALOG_H
#define QRAAUDITLOGDIALOG_H

#include <QtCore/QPointer>
#include <QtWidgets/QDialog>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QStackedWidget;
class QTableView;
class QTimer;
class QraAuditLogModel;
class QraControlInterface;

class QraAuditLogDialog : public QDialog
{
    Q_OBJECT
public:
    explicit QraAuditLogDialog(QObject *plugin, QWidget *parent = nullptr);
    ~QraAuditLogDialog() override;

    // Where the log goes when the user turns it on here (default: the
    // application's data folder, qra-audit.jsonl).
    void setDefaultLogFile(const QString &path);
    QString defaultLogFile() const { return mDefaultLogFile; }
    // How often the file is looked at while the dialog is shown.
    void setRefreshInterval(int ms);

    // Row count, for hosts and tests.
    int requestCount() const;

public slots:
    // Reads the plug-in's setting and what the file holds now.
    void refresh();

private:
    void setLogKept(bool keep);
    void showSelected();
    void updateStatus();

    QPointer<QObject> mPlugin;
    QraControlInterface *mControl = nullptr;
    QString mDefaultLogFile;
    QraAuditLogModel *mModel;
    QCheckBox *mKeepLog;
    QStackedWidget *mPages;
    QLabel *mEmpty;
    QTableView *mTable;
    QPlainTextEdit *mDetail;
    QLabel *mStatus;
    QTimer *mTimer;
};

#endif // QRAAUDITLOGDIALOG_H
