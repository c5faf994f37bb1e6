// The collector's HTTP/1.x request reader. It knows nothing of sockets: it is
// handed the bytes buffered so far and says whether they hold a whole request,
// so the collector, the tests and a fuzzer drive exactly the same code.
#ifndef HTTPREQUESTPARSER_H
#define HTTPREQUESTPARSER_H

#include <QtCore/QByteArray>
#include <QtCore/QPair>
#include <QtCore/QVector>

struct HttpRequest
{
    QByteArray method;
    QByteArray target; // as sent
    QByteArray path; // target without scheme, authority, query and fragment
    QByteArray query; // after '?', without the fragment
    int minorVersion = 1; // HTTP/1.x
    QVector<QPair<QByteArray, QByteArray>> headers; // in order, values trimmed
    QByteArray body; // chunked bodies already joined
    bool keepAlive = true;
    bool expectContinue = false;

    // The first header of that name (case-insensitive), empty when absent.
    QByteArray header(const QByteArray &name) const;
};

struct HttpParseResult
{
    enum Status { Incomplete, Bad, Complete };

    Status status = Incomplete;
    // Complete: how many bytes the request took; the next one starts there.
    qsizetype consumed = 0;
    HttpRequest request; // Complete only
    QByteArray error; // Bad only: a short reason
    int errorStatus = 400; // Bad only: 413 for a body over MaxBodySize
    // Incomplete: the head has been read, the body has not, and the client
    // waits for "100 Continue" before sending it.
    bool wantsContinue = false;
};

class HttpRequestParser
{
public:
    static constexpr qsizetype MaxHeaderSize = 64 * 1024;
    // Above the largest document the plug-in sends (its spool keeps at most
    // 10 MiB); a larger body is refused at its headers with 413.
    static constexpr qsizetype MaxBodySize = 16 * 1024 * 1024;

    // Give it the bytes buffered so far, every call with the same bytes at the
    // front plus whatever arrived since; each byte is looked at once, so a
    // request that trickles in costs no more than one that arrives whole. The
    // answer is the one parseHttpRequest() gives for the same bytes. After
    // Complete the parser starts over: pass the bytes from `consumed` on.
    // After Bad it keeps answering Bad until reset().
    HttpParseResult parse(const char *data, qsizetype size);
    HttpParseResult parse(const QByteArray &data) { return parse(data.constData(), data.size()); }
    void reset();

private:
    enum class Phase { Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailers, Failed };

    HttpParseResult fail(const char *reason, int status = 400);
    HttpParseResult complete(qsizetype consumed);
    HttpParseResult parseHead(const char *data, qsizetype size);
    HttpParseResult parseRequestLine(const char *begin, const char *end);
    HttpParseResult parseHeaders(const char *begin, const char *end);
    HttpParseResult parseChunked(const char *data, qsizetype size);

    Phase m_phase = Phase::Head;
    qsizetype m_seen = 0; // size at the previous call
    qsizetype m_scan = 0; // where the next search resumes
    qsizetype m_headStart = -1; // after the empty lines ahead of the request line
    qsizetype m_lineStart = 0;
    qsizetype m_requestLineEnd = -1;
    qsizetype m_bodyStart = 0;
    qsizetype m_contentLength = -1; // -1: chunked
    qsizetype m_chunkLeft = 0;
    qsizetype m_trailerStart = 0;
    HttpRequest m_request;
    QByteArray m_error;
    int m_errorStatus = 400;
};

// One request from the start of data, without keeping anything between calls.
HttpParseResult parseHttpRequest(const char *data, qsizetype size);

// The value of one hexadecimal digit, or -1 for any other character.
int httpHexValue(char c);

// The reason phrase of a status line, for the statuses the collector and its
// dashboard answer with.
QByteArray httpReasonPhrase(int status);

inline HttpParseResult parseHttpRequest(const QByteArray &data)
{
    return parseHttpRequest(data.constData(), data.size());
}

#endif // HTTPREQUESTPARSER_H
