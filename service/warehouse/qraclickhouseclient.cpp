/*
 * Sends a statement to a ClickHouse server as an HTTP POST over one reused libcurl handle and
 * condenses the answer into a Reply. Both post() overloads end in perform(), which builds the URL,
 * sets the callbacks and blocks until the transfer ends. The body callbacks work on objects on
 * perform()'s stack: readBody() walks the caller's byte arrays without joining them, and collect()
 * keeps a bounded head of the answer. Since all calls share the handle, one client must not be
 * used by two threads at once.
 */
#include "qraclickhouseclient.h"

#include <QtCore/QFile>
#include <QtCore/QUrl>

#include <curl/curl.h>

#include <cstring>
#include <mutex>

namespace {

// An answer's body is read up to its bound: an error's code is at its start.
struct Body
{
    QByteArray bytes;
    int max;
};

size_t collect(char *data, size_t size, size_t count, void *target)
{
    auto *body = static_cast<Body *>(target);
    const size_t bytes = size * count;
    // With max 100 and 90 bytes held, a chunk of 50 adds 10 bytes and later chunks add none.
    if (body->bytes.size() < body->max)
        body->bytes.append(data, int(qMin<size_t>(bytes, size_t(body->max - body->bytes.size()))));
    // The full count is returned even when bytes were dropped: libcurl takes a smaller one for a
    // write error and ends the transfer.
    return bytes;
}

// The request's body, read by libcurl from the parts where they are.
struct BodyReader
{
    // Borrowed: the arrays must stay alive and unchanged until the transfer ends.
    const std::vector<QByteArray> *parts = nullptr;
    // The next byte to send is at offset in parts[part]; part equal to the number of parts means
    // the end.
    size_t part = 0;
    size_t offset = 0;
};

// Fills the buffer across the borders of parts. With parts of 3 and 5 bytes and room for 6, the
// first call copies 3 + 3 and stops at offset 3 of the second part; the next call copies the last
// 2. A return of 0 tells libcurl that the body is over.
size_t readBody(char *buffer, size_t size, size_t count, void *source)
{
    auto *reader = static_cast<BodyReader *>(source);
    const size_t room = size * count;
    size_t written = 0;
    while (written < room && reader->part < reader->parts->size()) {
        const QByteArray &part = (*reader->parts)[reader->part];
        const size_t take = qMin(room - written, size_t(part.size()) - reader->offset);
        memcpy(buffer + written, part.constData() + reader->offset, take);
        written += take;
        reader->offset += take;
        // An empty part ends up here too, with take at 0, so the loop moves past it instead of
        // spinning.
        if (reader->offset == size_t(part.size())) {
            ++reader->part;
            reader->offset = 0;
        }
    }
    return written;
}

// Back to the start, should libcurl send the body again (a redirect or an
// authentication round); anywhere else is refused.
int seekBody(void *source, curl_off_t offset, int origin)
{
    if (offset != 0 || origin != SEEK_SET)
        return CURL_SEEKFUNC_CANTSEEK;
    auto *reader = static_cast<BodyReader *>(source);
    reader->part = 0;
    reader->offset = 0;
    return CURL_SEEKFUNC_OK;
}

// libcurl's global set-up, once before the first handle: the dashboard's
// readers make theirs in several threads at once.
void *initialisedHandle()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return curl_easy_init();
}

// Called by libcurl again and again during a transfer; a return other than 0 makes it give up,
// which perform() reports as a transport error.
int checkStop(void *stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::atomic<bool> *>(stop)->load() ? 1 : 0;
}

} // namespace

bool QraClickHouseClient::Reply::rejectedData() const
{
    // CANNOT_PARSE_TEXT, CANNOT_PARSE_ESCAPE_SEQUENCE, CANNOT_PARSE_QUOTED_STRING,
    // CANNOT_PARSE_INPUT_ASSERTION_FAILED, CANNOT_PARSE_DATE, CANNOT_PARSE_DATETIME,
    // TYPE_MISMATCH, CANNOT_CONVERT_TYPE, CANNOT_PARSE_NUMBER, INCORRECT_DATA,
    // TOO_LARGE_STRING_SIZE.
    static const int codes[] = {6, 25, 26, 27, 38, 41, 53, 70, 72, 117, 131};
    // Without an HTTP answer there is no code to judge, and a 200 is not a refusal.
    if (!transferred || status == 200)
        return false;
    for (int code : codes) {
        if (errorCode == code)
            return true;
    }
    return false;
}

QString QraClickHouseClient::Reply::describe() const
{
    if (!transferred)
        return timedOut ? QStringLiteral("timed out") : transportError;
    QString text = QStringLiteral("HTTP %1").arg(status);
    if (errorCode)
        text += QStringLiteral(", ClickHouse code %1").arg(errorCode);
    return text;
}

int QraClickHouseClient::errorCodeOf(const QByteArray &body)
{
    if (!body.startsWith("Code: "))
        return 0;
    int code = 0;
    // At most six digits are read, at positions 6 to 11, so the number cannot overflow an int.
    // "Code: 241. DB" gives 241.
    for (int i = 6; i < body.size() && i < 12 && body[i] >= '0' && body[i] <= '9'; ++i)
        code = code * 10 + (body[i] - '0');
    return code;
}

// The stop flag is kept as a pointer and must outlive the client. The handle may come back null;
// perform() then answers with a transport error.
QraClickHouseClient::QraClickHouseClient(const QraWarehouse &warehouse, int timeoutMs,
                                         const std::atomic<bool> *stop, int maxBodyBytes)
    : m_warehouse(warehouse)
    , m_timeoutMs(timeoutMs)
    , m_stop(stop)
    , m_maxBody(maxBodyBytes)
    , m_curl(initialisedHandle())
{ }

QraClickHouseClient::~QraClickHouseClient()
{
    if (m_curl)
        curl_easy_cleanup(static_cast<CURL *>(m_curl));
}

QraClickHouseClient::Reply
QraClickHouseClient::post(const QraWarehouse::Replica &replica, const QByteArray &statement,
                          const QByteArray &data,
                          const QList<QPair<QByteArray, QByteArray>> &settings)
{
    // Null and empty data differ: with null the statement itself is the body, with empty data the
    // statement goes into the URL and the body has no bytes.
    if (data.isNull())
        return perform(replica, statement, nullptr, settings);
    const std::vector<QByteArray> parts {data};
    return perform(replica, statement, &parts, settings);
}

QraClickHouseClient::Reply
QraClickHouseClient::post(const QraWarehouse::Replica &replica, const QByteArray &statement,
                          const std::vector<QByteArray> &dataParts,
                          const QList<QPair<QByteArray, QByteArray>> &settings)
{
    return perform(replica, statement, &dataParts, settings);
}

QraClickHouseClient::Reply
QraClickHouseClient::perform(const QraWarehouse::Replica &replica, const QByteArray &statement,
                             const std::vector<QByteArray> *dataParts,
                             const QList<QPair<QByteArray, QByteArray>> &settings)
{
    Reply reply;
    auto *curl = static_cast<CURL *>(m_curl);
    if (!curl) {
        reply.transportError = QStringLiteral("libcurl could not be set up");
        return reply;
    }
    // Drops the options of the previous call, whose pointers led into a stack frame that is gone.
    // Open connections survive the reset and can be used again.
    curl_easy_reset(curl);
    // Statements name their tables with the database: the first one makes it.
    QByteArray url = m_warehouse.baseUrl(replica).toUtf8() + "?wait_end_of_query=1";
    // Only the values are percent-encoded; the names go in as they are and must already suit a
    // URL.
    for (const auto &setting : settings)
        url += '&' + setting.first + '='
            + QUrl::toPercentEncoding(QString::fromUtf8(setting.second));
    Body body {QByteArray(), m_maxBody};
    // A statement of its own with data; else the statement is the body.
    const std::vector<QByteArray> statementOnly {statement};
    BodyReader reader;
    reader.parts = dataParts ? dataParts : &statementOnly;
    // libcurl announces this sum as the body's length, so it must equal what readBody() will
    // deliver.
    curl_off_t payloadSize = 0;
    for (const QByteArray &part : *reader.parts)
        payloadSize += part.size();
    if (dataParts)
        url += "&query=" + QUrl::toPercentEncoding(QString::fromUtf8(statement));
    const QByteArray user = m_warehouse.user.toUtf8();
    const QByteArray password = m_warehouse.password.toUtf8();
    const QByteArray ca = QFile::encodeName(m_warehouse.caFile);
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    // libcurl's timeouts must not use signals, which belong to the whole process, when several
    // threads run transfers.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &reader);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, seekBody);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &reader);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, payloadSize);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(m_timeoutMs));
    // The timeout above covers the whole request. With 60000 ms there, a server that does not
    // accept the connection still fails after 10000 ms; with 5000 ms both limits are 5000.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(qMin(m_timeoutMs, 10000)));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 makes libcurl compare the host's name with the certificate.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (m_stop) {
        // libcurl calls the progress function only when NOPROGRESS is 0.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkStop);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool> *>(m_stop));
    }
    if (!ca.isEmpty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.constData());
    if (!user.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password.constData());
    }
    // No "Expect: 100-continue" round trip before each batch.
    struct curl_slist *headers = curl_slist_append(nullptr, "Expect:");
    // Replaces the form type that libcurl gives a POST by default.
    headers = curl_slist_append(headers, "Content-Type: text/plain; charset=utf-8");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    const CURLcode code = curl_easy_perform(curl);
    // libcurl keeps only a pointer to the list, so it may be freed only after the transfer.
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A transfer broken off after its status line ends here as well: the status and any partial
    // body are dropped, and the reply counts as not transferred.
    if (code != CURLE_OK) {
        reply.timedOut = code == CURLE_OPERATION_TIMEDOUT;
        reply.transportError = QString::fromLatin1(curl_easy_strerror(code));
        return reply;
    }
    reply.transferred = true;
    reply.status = int(status);
    // wait_end_of_query=1 holds the answer back until the query has ended, so the status speaks
    // for the whole query. A 200 without a body gives an empty array that is not null; a null body
    // thus means that there was no 200.
    if (reply.status == 200)
        reply.body = body.bytes.isNull() ? QByteArray("") : body.bytes;
    else
        reply.errorCode = errorCodeOf(body.bytes);
    return reply;
}
