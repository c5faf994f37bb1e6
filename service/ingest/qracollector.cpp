/*
 * Turns each request handed to record() into one JSON line and, when a store is configured, into a
 * row for it. listen() brings up TLS, I/O threads, store, output and listeners in that order.
 * Without a store the line goes out at once; with one, an accepted request is parked under a
 * ticket, and the writer's result travels back through its I/O thread to storeFinished(), which
 * writes the line and then delivers the answer. The output file is shared by the threads under
 * outputMutex.
 */
#include "qracollector.h"
#include "qracollector_p.h"

#include "collectorjson.h"
#include "collectorrecord.h"
#include "httprequest.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>
#include <QtCore/QMetaMethod>
#include <QtNetwork/QHostAddress>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The comparison is exact, so "/collect/" or any other unknown path counts as Bigdata and has to
// carry a JSON object to be accepted.
QraCollector::Sink sinkOf(const QByteArray &path)
{
    if (path == "/collect")
        return QraCollector::Sink::Ua;
    if (path == "/g/collect")
        return QraCollector::Sink::Ga4;
    return QraCollector::Sink::Bigdata;
}

// Standard error is unbuffered: one fwrite is one line, not interleaved.
void writeStderr(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
}

} // namespace

QraCollectorPrivate::QraCollectorPrivate(QraCollector *q, const QraCollector::Options &options)
    : q(q)
    , options(options)
{ }

QraCollectorPrivate::~QraCollectorPrivate()
{
    shutDown();
}

void QraCollectorPrivate::shutDown()
{
    // The connections use the writer, and the writer answers through the
    // threads' mailboxes: the connections go first, the mailboxes last.
    for (auto &io : ioThreads)
        io->stop();
    // After this and the clear() below both members are empty, so a second call does nothing. That
    // matters because the destructors of QraCollector and of this class both call it.
    writer.reset();
    ioThreads.clear();
}

bool QraCollectorPrivate::startIoThreads()
{
    // Qt 5.15 makes its calendar on first use without a lock; threads that
    // first read or write a date together can be handed a half-made one.
    // Made here, before any of ours exists.
    (void)QDate(1970, 1, 1).toString(Qt::ISODate);
    // The threads of an earlier listen() that failed at a later step are kept and used again.
    if (!ioThreads.empty())
        return true;
    // An option of 0 or less still gives one thread.
    const int count = qBound(1, options.ioThreads, CollectorIoThread::MaxThreads);
    for (int i = 0; i < count; ++i) {
        auto io = std::make_unique<CollectorIoThread>(this, i);
        if (!io->start(count > 1, &errorString)) {
            // Drops the threads already started, so a later attempt begins with none instead of
            // finding a partial set and taking it for complete.
            ioThreads.clear();
            return false;
        }
        // The position in the vector has to match the index given to the thread: openStore() picks
        // the thread for a result by the index in its ticket.
        ioThreads.push_back(std::move(io));
    }
    return true;
}

bool QraCollectorPrivate::loadTls()
{
    // True when exactly one of the two is set. Both empty means plain HTTP and leaves https false.
    if (options.certificateFile.isEmpty() != options.keyFile.isEmpty()) {
        errorString = QStringLiteral("HTTPS needs both a certificate and a key");
        return false;
    }
    if (options.certificateFile.isEmpty())
        return true;
    if (!QraHttpDaemon::supportsTls()) {
        errorString = QStringLiteral("this libmicrohttpd has no TLS support");
        return false;
    }
    QFile certificateFile(options.certificateFile);
    if (certificateFile.open(QIODevice::ReadOnly))
        certificatePem = certificateFile.readAll();
    // Also catches a file that could not be opened, since certificatePem is then still empty.
    if (!certificatePem.contains("-----BEGIN CERTIFICATE-----")) {
        errorString = QStringLiteral("no PEM certificate in ") + options.certificateFile;
        return false;
    }
    QFile keyFile(options.keyFile);
    if (keyFile.open(QIODevice::ReadOnly))
        keyPem = keyFile.readAll();
    // The first text fits the plain, RSA and EC forms of the PEM header. "ENCRYPTED" finds both
    // kinds of protected key, the one that says so in its BEGIN line and the older one with a
    // Proc-Type line.
    if (!keyPem.contains("PRIVATE KEY-----") || keyPem.contains("ENCRYPTED")) {
        errorString = QStringLiteral("no unencrypted PEM private key in ") + options.keyFile;
        return false;
    }
    // Set last, once both files have passed, because listen() skips loadTls() when it is true.
    https = true;
    return true;
}

namespace {

// Milliseconds of the First-Attempt header, else (absent, unreadable or in
// the future) the arrival.
qint64 firstAttemptMs(const QByteArray &header, qint64 receivedMs)
{
    if (header.isEmpty())
        return receivedMs;
    const QDateTime time = QDateTime::fromString(QString::fromLatin1(header), Qt::ISODateWithMs);
    if (!time.isValid())
        return receivedMs;
    // An attempt cannot be later than the arrival, so a client clock running ahead is cut back:
    // 5000 with an arrival of 4000 gives 4000.
    return qMin(time.toMSecsSinceEpoch(), receivedMs);
}

// What a hit stores as its raw text: the query and the body, each when there.
QByteArray hitRaw(const HttpRequest &request)
{
    if (request.body.isEmpty())
        return request.query;
    if (request.query.isEmpty())
        return request.body;
    // Query "v=1" and body "t=event" become "v=1\nt=event". With just one of them there is no
    // extra line end.
    return request.query + '\n' + request.body;
}

} // namespace

// Handles one request on behalf of io. An answer with a storeTicket is not final: the client's
// answer and the line follow from storeFinished(). Without a ticket the line has been written and
// the answer can go out.
CollectorAnswer QraCollectorPrivate::record(CollectorIoThread *io, const HttpRequest &request,
                                            quint64 exchange, int number)
{
    const QraCollector::Sink sink = sinkOf(request.path);
    CollectorAnswer answer;
    const bool toStore = writer != nullptr;

    CollectorRecord::Fields fields;
    QraStoreRow row;
    const qint64 receivedMs = toStore ? QDateTime::currentMSecsSinceEpoch() : 0;
    if (sink == QraCollector::Sink::Bigdata) {
        QJsonParseError error;
        QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
        // An array parses without error but is not an object; it gets a 400 like unreadable text.
        const bool isObject = error.error == QJsonParseError::NoError && document.isObject();
        if (pseudonymiser.isLoaded()) {
            // The lines go to files and the journal: they carry the document
            // as stored, never what the store hides.
            fields.rawBodyReplaced = true;
            if (isObject) {
                // Replaced in place, so the line's body and rawBody and the stored row below are
                // all made from the same pseudonymised document.
                document
                    = QJsonDocument(QraStoreRow::pseudonymised(document.object(), pseudonymiser));
                fields.bodyJson = CollectorJson::compact(document);
                fields.rawBody = fields.bodyJson;
            }
        } else {
            // In Qt 5 fromJson() takes just objects and arrays at the top level, so on an error
            // compactJson() still gets a try at a lone scalar. Such a body appears in the line
            // although it is answered with 400.
            fields.bodyJson = error.error == QJsonParseError::NoError
                ? CollectorJson::compact(document)
                : CollectorRecord::compactJson(request.body);
        }
        if (!isObject) {
            // Every document the plug-in sends is an object; anything else
            // would be stored as an event of nothing.
            answer.status = 400;
            answer.body = QByteArrayLiteral("body is not a JSON object\n");
        } else if (toStore) {
            // The raw text follows the same choice as the line: the replaced body under a
            // pseudonymiser, otherwise the bytes as they came.
            row = QraStoreRow::document(
                document, fields.rawBodyReplaced ? fields.rawBody : request.body,
                QString::fromLatin1(request.header("Idempotency-Key")), receivedMs,
                firstAttemptMs(request.header("First-Attempt"), receivedMs), nullptr,
                {QraStoreRow::originId(request.header("Installation-Id"), &pseudonymiser),
                 QraStoreRow::originId(request.header("Run-Id"), &pseudonymiser)});
        }
    } else {
        fields.formBody = true;
        if (toStore) {
            QByteArray tid;
            // Has to run before hit() is called, since it is what fills tid.
            const QByteArray params = CollectorRecord::paramsJson(request, true, &tid);
            row = QraStoreRow::hit(sink == QraCollector::Sink::Ga4 ? QraStoreRow::Table::Ga4Hits
                                                                   : QraStoreRow::Table::UaHits,
                                   receivedMs, QString::fromUtf8(tid), params, hitRaw(request));
        }
    }
    fields.seq = ++sequence;
    fields.sink = QraCollector::sinkName(sink);
    fields.connection = number;
    if (toStore && answer.status == 204) {
        answer.storeTicket = io->newTicket();
        // Parked before submit(), because storeFinished() skips a ticket it does not find and that
        // client would get no answer. The entry holds its own request and fields, needed later for
        // the line.
        io->pending.insert(answer.storeTicket, {exchange, request, fields, answer});
        writer->submit(answer.storeTicket, std::move(row));
        return answer;
    }
    fields.status = answer.status;
    emitRecord(request, fields);
    return answer;
}

// Finishes the parked requests of one batch in two passes: the first settles outcomes and builds
// the lines, the second announces and answers. The line can be built no earlier, as it holds the
// outcome and the final status.
void QraCollectorPrivate::storeFinished(CollectorIoThread *io,
                                        const QVector<QraStoreWriter::Result> &results)
{
    struct Finished
    {
        CollectorPendingStore entry;
        QByteArray line;
    };
    std::vector<Finished> finished;
    finished.reserve(size_t(results.size()));
    // The lines of one commit go out in one write, before any answer.
    QByteArray lines;
    for (const QraStoreWriter::Result &result : results) {
        auto it = io->pending.find(result.ticket);
        // A result whose entry is gone has nobody to answer and no line to write.
        if (it == io->pending.end())
            continue;
        Finished done {std::move(it.value()), QByteArray()};
        io->pending.erase(it);
        CollectorAnswer &answer = done.entry.answer;
        answer.storeTicket = 0;
        // Stored and Duplicate keep the status record() chose, so a client that sends a document
        // twice gets the same answer both times; just the line tells them apart. Unavailable turns
        // it into a 503 with a retry time.
        switch (result.outcome) {
        case QraStoreWriter::Outcome::Stored:
            done.entry.fields.stored = QByteArrayLiteral("new");
            break;
        case QraStoreWriter::Outcome::Duplicate:
            done.entry.fields.stored = QByteArrayLiteral("duplicate");
            break;
        case QraStoreWriter::Outcome::Unavailable:
            done.entry.fields.stored = QByteArrayLiteral("unavailable");
            answer.status = 503;
            answer.retryAfterSeconds = StoreRetryAfterSeconds;
            answer.body = QByteArrayLiteral("the store is unavailable\n");
            break;
        }
        // Copied after the switch, so that the line shows the 503 when the store failed.
        done.entry.fields.status = answer.status;
        done.line = CollectorRecord::line(done.entry.request, done.entry.fields);
        lines += done.line;
        finished.push_back(std::move(done));
    }
    writeRecords(lines);
    for (Finished &done : finished) {
        announce(done.entry.request, done.entry.fields, done.line);
        io->deliver(done.entry.exchange, done.entry.answer);
    }
}

void QraCollectorPrivate::writeRecords(const QByteArray &lines)
{
    if (!output || lines.isEmpty())
        return;
    // Several I/O threads share the one file. The lock covers a whole write, so the lines of one
    // batch stay together.
    std::lock_guard<std::mutex> locker(outputMutex);
    output->write(lines);
}

void QraCollectorPrivate::emitRecord(const HttpRequest &request,
                                     const CollectorRecord::Fields &fields)
{
    // Built once and passed on, so the file and the listeners get the same bytes.
    const QByteArray line = CollectorRecord::line(request, fields);
    writeRecords(line);
    announce(request, fields, line);
}

void QraCollectorPrivate::announce(const HttpRequest &request,
                                   const CollectorRecord::Fields &fields, const QByteArray &line)
{
    if (options.logRequests) {
        QByteArray headers;
        const QByteArray key = request.header("Idempotency-Key");
        // Both header values are cut to 64 bytes, which bounds what a client can add to a log line
        // through them.
        if (!key.isEmpty())
            headers += " key " + key.left(64);
        const QByteArray first = request.header("First-Attempt");
        if (!first.isEmpty())
            headers += " first " + first.left(64);
        const QByteArray stored
            = fields.stored.isEmpty() ? QByteArray() : " (" + fields.stored + ')';
        // Gives lines such as "bigdata POST /x conn 3 key k1 -> 204 (new)"; the key, first and
        // stored parts are left out when empty.
        writeStderr(fields.sink.toLatin1() + ' ' + request.method + ' ' + request.path + " conn "
                    + QByteArray::number(fields.connection) + headers + " -> "
                    + QByteArray::number(fields.status) + stored + '\n');
    }
    // Reading the line back keeps the signal and the file identical; it is
    // only paid for when someone listens.
    static const QMetaMethod recorded = QMetaMethod::fromSignal(&QraCollector::requestRecorded);
    if (q->isSignalConnected(recorded))
        Q_EMIT q->requestRecorded(QJsonDocument::fromJson(line).object());
}

bool QraCollectorPrivate::openStore()
{
    // Before the store is looked at: the lines are pseudonymised too, with
    // a store or without.
    if (options.pseudonymise && !pseudonymiser.isLoaded()) {
        QString why;
        if (options.secretFile.isEmpty()) {
            errorString = QStringLiteral("pseudonymising needs a secret file");
            return false;
        }
        if (!pseudonymiser.load(options.secretFile, &why)) {
            errorString = why;
            return false;
        }
    }
    // Without a store, writer stays null, which record() reads as nothing to store. A writer from
    // an earlier listen() is kept.
    if (options.store.isEmpty() || writer)
        return true;
    const QraStore store(options.store);
    if (!store.isValid()) {
        errorString = QStringLiteral("--store: ") + store.errorString();
        return false;
    }
    QraStoreWriter::Options writerOptions;
    writerOptions.retentionDays = options.retentionDays;
    writerOptions.retentionIntervalMs = options.retentionIntervalMs;
    writerOptions.documentRetentionCondition = options.documentRetentionCondition;
    // The callback reads ioThreads without a lock. That holds because the vector is complete
    // before the writer starts and is not cleared until the writer is gone, the order listen() and
    // shutDown() keep.
    auto newWriter = std::make_unique<QraStoreWriter>(
        store, writerOptions, [this](const QVector<QraStoreWriter::Result> &batch) {
            // The writer answers in its own thread: each answer goes to the
            // thread whose ticket it carries.
            if (ioThreads.size() == 1) {
                ioThreads.front()->postResults(batch);
                return;
            }
            // Sorts the batch so that each thread is posted to once at most. With three threads
            // and results for 0, 2 and 0, thread 0 gets two in their order, thread 2 gets one and
            // thread 1 is not woken.
            std::vector<QVector<QraStoreWriter::Result>> shares(ioThreads.size());
            for (const QraStoreWriter::Result &result : batch)
                shares[size_t(CollectorIoThread::indexOf(result.ticket))].append(result);
            for (size_t i = 0; i < shares.size(); ++i) {
                if (!shares[i].isEmpty())
                    ioThreads[i]->postResults(shares[i]);
            }
        });
    QString why;
    if (!newWriter->start(&why)) {
        errorString = store.displayName() + QStringLiteral(": ") + why.simplified();
        return false;
    }
    // Assigned after a successful start, so a failed one leaves writer null and the next listen()
    // tries again.
    writer = std::move(newWriter);
    return true;
}

// A status of 0 stands for a connection that was closed without an answer and is logged as
// "closed".
void QraCollectorPrivate::logBadRequest(int connection, const QByteArray &reason, int status)
{
    if (options.logRequests)
        writeStderr("bad request conn " + QByteArray::number(connection) + ": " + reason + " -> "
                    + (status != 0 ? QByteArray::number(status) : QByteArrayLiteral("closed"))
                    + '\n');
}

QraCollector::QraCollector(QObject *parent)
    : QraCollector(Options(), parent)
{ }

QraCollector::QraCollector(const Options &options, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<QraCollectorPrivate>(this, options))
{ }

QraCollector::~QraCollector()
{
    // Connections reach into d; they go before it does.
    d->shutDown();
}

bool QraCollector::listen(quint16 port)
{
    // port is set at the very end of a successful listen(), so a call that failed can be repeated,
    // while one that succeeded cannot.
    if (d->port != 0) {
        d->errorString = QStringLiteral("already listening");
        return false;
    }
    if (!d->https && !d->loadTls())
        return false;
    // Before the store: the writer answers through them.
    if (!d->startIoThreads())
        return false;
    if (!d->openStore())
        return false;
    // An output that is already open is kept on a repeated call; opening it again would truncate
    // the file.
    if (!d->output && !d->options.outputFile.isEmpty()) {
        // Unbuffered: every line reaches the file in the write that made it.
        auto output = std::make_unique<QFile>();
        bool opened = false;
        if (d->options.outputFile == QLatin1String("-")) {
            // DontCloseHandle leaves standard output open for the rest of the process when the
            // QFile goes.
            opened = output->open(fileno(stdout), QIODevice::WriteOnly | QIODevice::Unbuffered,
                                  QFileDevice::DontCloseHandle);
        } else {
            // The lines hold what the documents hold: a new file is the
            // owner's alone, as the store is; an existing one keeps its mode.
            const int fd = ::open(QFile::encodeName(d->options.outputFile).constData(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) {
                d->errorString = d->options.outputFile + QStringLiteral(": ")
                    + QString::fromLocal8Bit(std::strerror(errno));
                return false;
            }
            opened = output->open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered,
                                  QFileDevice::AutoCloseHandle);
            // QFile takes over the descriptor only when open() succeeds; after a failure it has to
            // be closed here or it would leak.
            if (!opened)
                ::close(fd);
        }
        if (!opened) {
            d->errorString = d->options.outputFile + QStringLiteral(": ") + output->errorString();
            return false;
        }
        d->output = std::move(output);
    }
    const QHostAddress address(d->options.address);
    if (address.isNull()) {
        d->errorString = QStringLiteral("not an address: ") + d->options.address;
        return false;
    }
    // One listener a thread, all on one port.
    quint16 bound = port;
    for (auto &io : d->ioThreads) {
        quint16 got = 0;
        // With port 0 the system picks one for the first listener, say 40001; bound then carries
        // 40001 to the others so that they share it.
        if (!io->listen(address, bound, d->ioThreads.size() > 1, &got, &d->errorString)) {
            // Stops the listeners that did start, along with the writer and the threads. The port
            // is still 0, so listen() may be called again and builds them anew.
            d->shutDown();
            return false;
        }
        bound = got;
    }
    d->port = bound;
    return true;
}

quint16 QraCollector::port() const
{
    return d->port;
}

QString QraCollector::errorString() const
{
    return d->errorString;
}

QString QraCollector::sinkName(Sink sink)
{
    switch (sink) {
    case Sink::Ua:
        return QStringLiteral("ua");
    case Sink::Ga4:
        return QStringLiteral("ga4");
    case Sink::Bigdata:
        return QStringLiteral("bigdata");
    }
    // Reached for a value without a case. A new Sink needs its name here, as the JSON line and the
    // log both use it, and its path in sinkOf().
    return QString();
}
