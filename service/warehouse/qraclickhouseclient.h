// One HTTP request to one ClickHouse server through libcurl: a statement in
// the URL, its data in the body. Retries and the choice of server belong to
// the caller. An answer's body may echo rejected rows: only its error code
// leaves this class.
#ifndef QRACLICKHOUSECLIENT_H
#define QRACLICKHOUSECLIENT_H

#include "qrawarehouse.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>

#include <atomic>
#include <memory>
#include <vector>

class QraClickHouseClient
{
public:
    struct Reply
    {
        bool transferred = false; // an HTTP status arrived
        bool timedOut = false;
        int status = 0;
        int errorCode = 0; // ClickHouse's "Code: N" of an error answer
        QByteArray body; // a successful answer's body only
        QString transportError; // libcurl's words, when nothing arrived

        // Anything but 200: nothing says the statement did not take effect,
        // except the codes of rejectedData().
        bool ok() const { return transferred && status == 200; }
        // ClickHouse refused the data as it is (a parse or type error): an
        // insert that gets it stored nothing, and sending it again will not
        // change that.
        bool rejectedData() const;
        QString describe() const; // for a log line: status, code, libcurl's words
    };

    // A request in flight ends early once *stop is true (a shutdown need not
    // wait for a slow server); its outcome is then unknown. A successful
    // answer's body is kept up to maxBodyBytes; one that reaches it was cut.
    QraClickHouseClient(const QraWarehouse &warehouse, int timeoutMs,
                        const std::atomic<bool> *stop = nullptr, int maxBodyBytes = 1 << 20);
    ~QraClickHouseClient();
    QraClickHouseClient(const QraClickHouseClient &) = delete;
    QraClickHouseClient &operator=(const QraClickHouseClient &) = delete;

    // POST to the replica; settings become URL parameters, the statement
    // goes as "query", the data as the body.
    Reply post(const QraWarehouse::Replica &replica, const QByteArray &statement,
               const QByteArray &data = QByteArray(),
               const QList<QPair<QByteArray, QByteArray>> &settings = {});
    // The same with data in parts, sent one after the other as one body:
    // a batch of tens of megabytes is not copied to be joined.
    Reply post(const QraWarehouse::Replica &replica, const QByteArray &statement,
               const std::vector<QByteArray> &dataParts,
               const QList<QPair<QByteArray, QByteArray>> &settings = {});

    // "Code: 27, e.displayText() = ..." -> 27; 0 when the text starts otherwise.
    static int errorCodeOf(const QByteArray &body);

private:
    Reply perform(const QraWarehouse::Replica &replica, const QByteArray &statement,
                  const std::vector<QByteArray> *dataParts,
                  const QList<QPair<QByteArray, QByteArray>> &settings);

    QraWarehouse m_warehouse;
    int m_timeoutMs;
    const std::atomic<bool> *m_stop;
    int m_maxBody;
    void *m_curl = nullptr;
};

#endif // QRACLICKHOUSECLIENT_H
