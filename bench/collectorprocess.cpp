#include "collectorprocess.h"

#include "measure.h"
#include "plaincurlclient.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QThread>

#include <cstring>

CollectorProcess::CollectorProcess(const QString &program, const QString &outputFile,
                                   bool keepOutput)
    : mProgram(program)
    , mOutputFile(outputFile)
    , mKeepOutput(keepOutput)
{ }

CollectorProcess::~CollectorProcess()
{
    stop();
    // A throughput run leaves some 50 MB of records.
    if (!mKeepOutput)
        QFile::remove(mOutputFile);
}

void CollectorProcess::start(const QStringList &extraArgs)
{
    QStringList args {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--output"),
                      mOutputFile, QStringLiteral("--quiet")};
    args += extraArgs;
    mProcess.setProgram(mProgram);
    mProcess.setArguments(args);
    mProcess.setProcessChannelMode(mKeepErrors ? QProcess::SeparateChannels
                                               : QProcess::ForwardedErrorChannel);
    mErrors.clear();
    mProcess.start();
    if (!mProcess.waitForStarted(5000))
        throw Measure::Failure(mProgram + QStringLiteral(" does not start"));
    QElapsedTimer timer;
    timer.start();
    while (!mProcess.canReadLine() && timer.elapsed() < 10000) {
        if (!mProcess.waitForReadyRead(500) && mProcess.state() != QProcess::Running)
            break;
    }
    const QByteArray line = mProcess.readLine().trimmed();
    mPort = line.startsWith("port ") ? line.mid(5).toUShort() : 0;
    if (mPort == 0)
        throw Measure::Failure(QStringLiteral("the collector printed no port"));
    mReader.setFileName(mOutputFile);
    // Unbuffered: every read asks the file again, which keeps growing.
    if (!mReader.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw Measure::Failure(QStringLiteral("cannot read ") + mOutputFile);
    mLines = 0;
}

void CollectorProcess::kill()
{
    if (mProcess.state() == QProcess::NotRunning)
        return;
    mProcess.kill();
    mProcess.waitForFinished(5000);
    if (mKeepErrors)
        mErrors += mProcess.readAllStandardError();
}

void CollectorProcess::stop()
{
    if (mProcess.state() == QProcess::NotRunning)
        return;
    mProcess.terminate();
    if (!mProcess.waitForFinished(3000))
        kill();
    else if (mKeepErrors)
        mErrors += mProcess.readAllStandardError();
}

QByteArray CollectorProcess::baseUrl() const
{
    return "http://127.0.0.1:" + QByteArray::number(mPort);
}

void CollectorProcess::pointTransportHere() const
{
    qputenv("BREVANT_UA_URL", baseUrl() + "/collect");
    qputenv("BREVANT_GA4_URL", baseUrl() + "/g/collect");
    qputenv("BREVANT_BIGDATA_URL", baseUrl() + "/bigdata");
    // Short, so that a collector that stops answering ends a figure soon.
    qputenv("BREVANT_TIMEOUT_MS", QByteArray::number(qlonglong(PlainCurlClient::kTimeoutMs)));
}

qint64 CollectorProcess::lineCount()
{
    // Reads on from where the last call stopped; a line the collector is
    // still writing counts once its newline is there.
    char buffer[64 * 1024];
    for (;;) {
        const qint64 n = mReader.read(buffer, sizeof(buffer));
        if (n <= 0)
            break;
        for (const char *p = buffer, *end = buffer + n;
             (p = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)))); ++p)
            ++mLines;
    }
    return mLines;
}

void CollectorProcess::waitForLines(qint64 lines, int timeoutMs, int pollUs)
{
    QElapsedTimer timer;
    timer.start();
    while (lineCount() < lines) {
        if (timer.elapsed() > timeoutMs) {
            throw Measure::Failure(QStringLiteral("the collector got %1 of %2 requests in %3 ms")
                                       .arg(mLines)
                                       .arg(lines)
                                       .arg(timeoutMs));
        }
        QThread::usleep(qMax(1, pollUs));
    }
}

QList<QJsonObject> CollectorProcess::records() const
{
    QList<QJsonObject> result;
    QFile file(mOutputFile);
    if (!file.open(QIODevice::ReadOnly))
        return result;
    for (QByteArray line = file.readLine(); line.endsWith('\n'); line = file.readLine())
        result.append(QJsonDocument::fromJson(line).object());
    return result;
}

int CollectorProcess::connectionCount() const
{
    // Parsing every line as JSON takes about a second for the records of a
    // throughput run, so the field is looked up as text. The collector writes
    // its keys in sorted order, so the first "connection" key of a line is
    // the record's own: only "body" comes before it, and the documents the
    // bench sends have no such key. (rawBody, which comes later, has its
    // quotes escaped.)
    QFile file(mOutputFile);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray key = QByteArrayLiteral("\"connection\":");
    QSet<int> connections;
    for (QByteArray line = file.readLine(); line.endsWith('\n'); line = file.readLine()) {
        const int at = line.indexOf(key);
        if (at < 0)
            continue;
        int end = at + key.size();
        while (end < line.size() && line.at(end) >= '0' && line.at(end) <= '9')
            ++end;
        connections.insert(line.mid(at + key.size(), end - at - key.size()).toInt());
    }
    return connections.size();
}
