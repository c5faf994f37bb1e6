// One qra-collector child process: its port, the transport pointed at it,
// and the lines of its record file, counted as they arrive.
#ifndef COLLECTORPROCESS_H
#define COLLECTORPROCESS_H

#include <QtCore/QFile>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

class CollectorProcess
{
public:
    // The records go to outputFile, which is truncated, and removed with the
    // collector unless keepOutput.
    CollectorProcess(const QString &program, const QString &outputFile, bool keepOutput);
    ~CollectorProcess();
    CollectorProcess(const CollectorProcess &) = delete;
    CollectorProcess &operator=(const CollectorProcess &) = delete;

    // Throws Measure::Failure when it does not come up.
    void start(const QStringList &extraArgs = {});
    // Keeps what the collector writes on standard error from the next start
    // on, instead of passing it through; read it with errorOutput() once
    // stopped.
    void keepErrorOutput() { mKeepErrors = true; }
    QByteArray errorOutput() const { return mErrors; }
    void kill();
    void stop();

    quint16 port() const { return mPort; }
    QByteArray baseUrl() const;
    // BREVANT_*_URL for this collector and the plain client's timeout;
    // transport objects created from now on use them.
    void pointTransportHere() const;

    // Complete lines written so far.
    qint64 lineCount();
    // Polls every pollUs until `lines` lines are there; throws when they do
    // not come in time. A run of seconds polls less often, so that the
    // polling takes less of the CPU the two sides measured share.
    void waitForLines(qint64 lines, int timeoutMs, int pollUs = 200);

    QList<QJsonObject> records() const;
    // The distinct connections the requests came on.
    int connectionCount() const;

private:
    QString mProgram;
    QString mOutputFile;
    bool mKeepOutput;
    QProcess mProcess;
    quint16 mPort = 0;
    QFile mReader;
    qint64 mLines = 0;
    bool mKeepErrors = false;
    QByteArray mErrors;
};

#endif // COLLECTORPROCESS_H
