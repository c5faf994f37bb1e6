// The user's say in a host's settings: the "Send usage statistics" switch,
// what it means, and a link to "What is sent". When the environment turns
// reporting off (DO_NOT_TRACK, QRA_REPORTING) the switch is disabled and the
// widget says why.
//
//   preferencesLayout->addWidget(new QraConsentWidget(loader.instance()));
//
// plugin is the Qra instance; use the widget in the host's thread.
#ifndef QRACONSENTWIDGET_H
#define QRACONSENTWIDGET_H

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class QCheckBox;
class QLabel;
class QraAuditLogDialog;

class QraConsentWidget : public QWidget
{
    Q_OBJECT
public:
    explicit QraConsentWidget(QObject *plugin, QWidget *parent = nullptr);
    ~QraConsentWidget() override;

    // The text under the switch; the default says what the plug-in sends.
    void setExplanation(const QString &text);
    QString explanation() const;

    // The dialog the link opens, made on first use (for hosts that set its
    // default log file, and for tests).
    QraAuditLogDialog *auditLogDialog();

public slots:
    // Reads the plug-in's state again, e.g. after init().
    void refresh();
    void showWhatIsSent();

signals:
    void reportingChanged(bool enabled);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setReporting(bool enabled);

    QPointer<QObject> mPlugin;
    QCheckBox *mSwitch;
    QLabel *mExplanation;
    QLabel *mNotice;
    QLabel *mLink;
    QPointer<QraAuditLogDialog> mDialog;
};

#endif // QRACONSENTWIDGET_H
