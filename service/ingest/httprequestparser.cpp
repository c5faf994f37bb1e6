/*
 * Reads HTTP/1.x requests out of a buffer the caller keeps filling, resuming where the last call
 * stopped. parseHead() finds the blank line, with parseRequestLine() and parseHeaders() filling
 * m_request and choosing the body's framing; parse() then takes a Content-Length body itself and
 * leaves a chunked one to parseChunked(). Positions are kept as offsets, not pointers, so the
 * buffer may move between calls as long as the same bytes stay in front. A request ends in
 * complete(), which resets the parser, or in fail(), which locks it.
 */
#include "httprequestparser.h"

#include <QtCore/QList>

#include <cstring>

namespace {

// A chunk-size line is a few hex digits and rarely an extension; anything
// longer is not a client we want to keep reading from.
constexpr qsizetype MaxChunkLine = 1024;
// Methods are short words; waiting for the first space of a longer one only
// delays the 400 that garbage gets anyway.
constexpr qsizetype MaxMethodLength = 32;

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // strchr() also finds the terminating zero of its string, so without the first test a NUL byte
    // would pass as a token character.
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(const char *begin, const char *end)
{
    // An empty range is refused here, which is what rejects a header line starting with ':' and a
    // request line starting with a space.
    if (begin == end)
        return false;
    for (const char *p = begin; p != end; ++p) {
        if (!isTokenChar(*p))
            return false;
    }
    return true;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// [begin, end) of the line ending at the '\n' at lf, without its '\r'.
const char *lineEnd(const char *begin, const char *lf)
{
    // The lf > begin test keeps lf[-1] inside the line. For "\r\n" the result equals begin, and
    // that is how the callers recognise the blank line; a bare "\n" gives the same.
    return (lf > begin && lf[-1] == '\r') ? lf - 1 : lf;
}

QByteArray trimmed(const char *begin, const char *end)
{
    while (begin != end && isBlank(*begin))
        ++begin;
    while (end != begin && isBlank(end[-1]))
        --end;
    // The cast to int cannot lose anything: header values come out of a head already checked
    // against MaxHeaderSize.
    return QByteArray(begin, int(end - begin));
}

bool startsWithNoCase(const QByteArray &text, const char *prefix)
{
    const int n = int(std::strlen(prefix));
    return text.size() >= n && qstrnicmp(text.constData(), prefix, uint(n)) == 0;
}

// Splits a comma-separated header value into trimmed, lower-cased items.
QList<QByteArray> listItems(const QByteArray &value)
{
    QList<QByteArray> items;
    for (const QByteArray &item : value.split(',')) {
        const QByteArray t = item.trimmed().toLower();
        // Empty items are dropped, so "a, ,B" gives "a" and "b", and a value of commas alone gives
        // an empty list. Callers have to expect that.
        if (!t.isEmpty())
            items.append(t);
    }
    return items;
}

// Accepts digits only; anything over MaxBodySize is reported as too large
// without overflowing.
enum class LengthParse { Ok, NotANumber, TooLarge };
LengthParse parseLength(const QByteArray &text, qsizetype *value)
{
    if (text.isEmpty())
        return LengthParse::NotANumber;
    qsizetype n = 0;
    // Once the limit is passed, n stops growing but the loop runs on, so a later non-digit still
    // makes the text NotANumber (400) instead of TooLarge (413). 16777216 is accepted, 16777217 is
    // too large. *value is written for Ok alone.
    bool tooLarge = false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return LengthParse::NotANumber;
        if (!tooLarge) {
            n = n * 10 + (c - '0');
            tooLarge = n > HttpRequestParser::MaxBodySize;
        }
    }
    if (tooLarge)
        return LengthParse::TooLarge;
    *value = n;
    return LengthParse::Ok;
}

void splitTarget(HttpRequest &request)
{
    const QByteArray &target = request.target;
    int pathStart = 0;
    if (startsWithNoCase(target, "http://") || startsWithNoCase(target, "https://")) {
        pathStart = target.indexOf("://") + 3;
        while (pathStart < target.size() && target.at(pathStart) != '/'
               && target.at(pathStart) != '?' && target.at(pathStart) != '#')
            ++pathStart;
    }
    int fragment = target.indexOf('#', pathStart);
    if (fragment < 0)
        fragment = target.size();
    int question = target.indexOf('?', pathStart);
    // A '?' behind the '#' belongs to the fragment: in "/a#b?c" question is 4 and fragment 2, so
    // question moves back to 2 and the query stays empty.
    if (question < 0 || question > fragment)
        question = fragment;
    request.path = target.mid(pathStart, question - pathStart);
    if (request.path.isEmpty())
        request.path = QByteArrayLiteral("/");
    if (question < fragment)
        request.query = target.mid(question + 1, fragment - question - 1);
}

} // namespace

QByteArray HttpRequest::header(const QByteArray &name) const
{
    for (const auto &field : headers) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0)
            return field.second;
    }
    // An absent header gives a null array. A header sent with an empty value is just as empty, so
    // isEmpty() does not tell the two apart.
    return QByteArray();
}

void HttpRequestParser::reset()
{
    *this = HttpRequestParser();
}

// Moves to Phase::Failed and keeps the reason and status in the members, because parse() repeats
// them on each later call until reset().
HttpParseResult HttpRequestParser::fail(const char *reason, int status)
{
    m_phase = Phase::Failed;
    m_error = QByteArray(reason);
    m_errorStatus = status;
    HttpParseResult result;
    result.status = HttpParseResult::Bad;
    result.error = m_error;
    result.errorStatus = status;
    return result;
}

// m_request is moved out before reset() overwrites the members. After it the offsets are back at
// their start values, so the next call has to pass the buffer from `consumed` on.
HttpParseResult HttpRequestParser::complete(qsizetype consumed)
{
    HttpParseResult result;
    result.status = HttpParseResult::Complete;
    result.consumed = consumed;
    result.request = std::move(m_request);
    reset();
    return result;
}

HttpParseResult HttpRequestParser::parse(const char *data, qsizetype size)
{
    if (m_phase == Phase::Failed) {
        HttpParseResult result;
        result.status = HttpParseResult::Bad;
        result.error = m_error;
        result.errorStatus = m_errorStatus;
        return result;
    }
    // A caller that lost track of its buffer gets a fresh reading rather than
    // positions that point past the end.
    if (size < m_seen || data == nullptr)
        reset();
    // A null buffer counts as nothing received yet: the parser has just been reset and the answer
    // is Incomplete.
    if (data == nullptr)
        return HttpParseResult();
    m_seen = size;

    if (m_phase == Phase::Head) {
        HttpParseResult result = parseHead(data, size);
        // parseHead() returns Incomplete both when bytes are missing and when the head is done but
        // a body follows. The phase tells them apart: if it has left Head, the body may already be
        // in this buffer and is tried in the same call.
        if (result.status != HttpParseResult::Incomplete || m_phase == Phase::Head)
            return result;
    }
    if (m_phase == Phase::Body) {
        // Bytes behind the body are left alone. With the body starting at 100 and a length of 20,
        // a buffer of 150 completes with consumed 120, and the other 30 belong to the next
        // request.
        if (size - m_bodyStart >= m_contentLength) {
            m_request.body = QByteArray(data + m_bodyStart, int(m_contentLength));
            return complete(m_bodyStart + m_contentLength);
        }
        HttpParseResult result;
        // Asks for "100 Continue" just while no body byte has arrived; a client that has begun
        // sending is not waiting for it.
        result.wantsContinue = m_request.expectContinue && size == m_bodyStart;
        return result;
    }
    return parseChunked(data, size);
}

// Finds the end of the head, handing over the request line as soon as it is complete and the
// header lines together once the blank line is there. A Bad request line is thus answered before
// its headers arrive.
HttpParseResult HttpRequestParser::parseHead(const char *data, qsizetype size)
{
    // Empty lines ahead of the request line are allowed and skipped.
    if (m_headStart < 0) {
        while (m_scan < size && (data[m_scan] == '\r' || data[m_scan] == '\n'))
            ++m_scan;
        // Skipped line ends count towards the header limit, so a stream of nothing but empty lines
        // fails in the end instead of staying Incomplete.
        if (m_scan > MaxHeaderSize)
            return fail("header section too large");
        if (m_scan == size)
            return HttpParseResult();
        m_headStart = m_scan;
        m_lineStart = m_scan;
    }

    qsizetype headEnd = -1;
    while (m_scan < size) {
        const void *found = std::memchr(data + m_scan, '\n', size_t(size - m_scan));
        if (!found)
            break;
        const char *lf = static_cast<const char *>(found);
        const qsizetype lfPos = lf - data;
        const char *line = data + m_lineStart;
        const char *end = lineEnd(line, lf);
        // Moved past the '\n' before the line is looked at, so that when the blank line ends the
        // loop m_scan is the first byte after the head. parseHeaders() takes it as the body's
        // start.
        m_scan = lfPos + 1;
        if (m_requestLineEnd < 0) {
            m_requestLineEnd = lfPos;
            HttpParseResult result = parseRequestLine(line, end);
            if (result.status == HttpParseResult::Bad)
                return result;
        } else if (line == end) {
            headEnd = m_scan;
            break;
        }
        m_lineStart = m_scan;
    }

    if (headEnd < 0) {
        // No blank line within size bytes means the head is at least that long, so waiting for
        // more cannot bring it back under the limit.
        if (size > MaxHeaderSize)
            return fail("header section too large");
        // Garbage gets its answer at once instead of after 64 KiB.
        if (m_requestLineEnd < 0) {
            const char *p = data + m_headStart;
            // Looks at 33 bytes at most, one more than a method may have. Fewer token characters
            // with nothing after them may still grow into a method, so they stay Incomplete; 33 of
            // them are too long.
            const char *end = data + qMin(size, m_headStart + MaxMethodLength + 1);
            while (p != end && isTokenChar(*p))
                ++p;
            if (p != end && *p != ' ')
                return fail("not an HTTP request line");
            if (p == end && p - (data + m_headStart) > MaxMethodLength)
                return fail("method too long");
        }
        return HttpParseResult();
    }
    // Needed besides the check above: a head that arrives whole in one call has its end found
    // without passing that one.
    if (headEnd > MaxHeaderSize)
        return fail("header section too large");
    // The range runs from the first header line up to and including the blank line, so each line
    // in it ends with a '\n'.
    return parseHeaders(data + m_requestLineEnd + 1, data + headEnd);
}

// Wants exactly "method SP target SP HTTP/1.x". A second space between the parts makes the target
// empty, and trailing blanks make the version longer than 8 bytes; both are refused. An Incomplete
// result here means the line was accepted.
HttpParseResult HttpRequestParser::parseRequestLine(const char *begin, const char *end)
{
    const char *space1 = static_cast<const char *>(std::memchr(begin, ' ', size_t(end - begin)));
    if (!space1 || !isToken(begin, space1) || space1 - begin > MaxMethodLength)
        return fail("not an HTTP request line");
    const char *target = space1 + 1;
    const char *space2 = static_cast<const char *>(std::memchr(target, ' ', size_t(end - target)));
    if (!space2 || space2 == target)
        return fail("not an HTTP request line");
    for (const char *p = target; p != space2; ++p) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
        // taken for control characters, while here they pass.
        if (static_cast<unsigned char>(*p) <= 0x20 || *p == 0x7f)
            return fail("control character in the request target");
    }
    const char *version = space2 + 1;
    if (end - version != 8 || std::memcmp(version, "HTTP/1.", 7) != 0 || version[7] < '0'
        || version[7] > '9')
        return fail("unsupported HTTP version");

    m_request.method = QByteArray(begin, int(space1 - begin));
    m_request.target = QByteArray(target, int(space2 - target));
    m_request.minorVersion = version[7] - '0';
    const QByteArray &t = m_request.target;
    // Accepts a path, "*" or an absolute http(s) URL. The "host:port" form that CONNECT uses is
    // refused.
    if (!t.startsWith('/') && t != "*" && !startsWithNoCase(t, "http://")
        && !startsWithNoCase(t, "https://"))
        return fail("unsupported request target");
    splitTarget(m_request);
    return HttpParseResult();
}

// Collects the header lines first and interprets them afterwards, so the rules that compare
// several headers do not depend on their order. It ends Bad, Complete for a request without a
// body, or Incomplete with m_phase set to the body's framing.
HttpParseResult HttpRequestParser::parseHeaders(const char *begin, const char *end)
{
    const char *line = begin;
    while (line < end) {
        const char *lf = static_cast<const char *>(std::memchr(line, '\n', size_t(end - line)));
        if (!lf)
            lf = end;
        const char *lineStop = lineEnd(line, lf);
        if (line == lineStop)
            break;
        if (isBlank(*line))
            return fail("folded header line");
        const char *colon
            = static_cast<const char *>(std::memchr(line, ':', size_t(lineStop - line)));
        // A blank is not a token character, so "Host : a" is refused as well, not read as a header
        // named "Host ".
        if (!colon || !isToken(line, colon))
            return fail("malformed header line");
        for (const char *p = colon + 1; p != lineStop; ++p) {
            // lineEnd() removed one '\r' at most, so any left over stands inside the value.
            if (*p == '\0' || *p == '\r')
                return fail("control character in a header value");
        }
        m_request.headers.append(
            qMakePair(QByteArray(line, int(colon - line)), trimmed(colon + 1, lineStop)));
        line = lf + 1;
    }

    // -1 stands for no length seen, which has to stay distinct from a length of 0 in the checks
    // below.
    qsizetype contentLength = -1;
    QList<QByteArray> codings;
    bool hasTransferEncoding = false;
    bool close = false;
    bool keepAlive = false;
    int hosts = 0;
    for (const auto &field : qAsConst(m_request.headers)) {
        const QByteArray &name = field.first;
        if (name.compare("Host", Qt::CaseInsensitive) == 0) {
            ++hosts;
        } else if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            for (const QByteArray &item : listItems(field.second)) {
                qsizetype n = 0;
                switch (parseLength(item, &n)) {
                case LengthParse::NotANumber:
                    return fail("Content-Length is not a number");
                case LengthParse::TooLarge:
                    return fail("body too large", 413);
                case LengthParse::Ok:
                    break;
                }
                // Repeated lengths are accepted if they agree, within one header or across
                // several: "5, 5" is 5, "5, 6" is refused.
                if (contentLength >= 0 && n != contentLength)
                    return fail("conflicting Content-Length values");
                contentLength = n;
            }
            // Reached without a length when the value was empty or held just commas; it must not
            // pass as a request without a body.
            if (contentLength < 0)
                return fail("Content-Length is not a number");
        } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            hasTransferEncoding = true;
            // Codings of repeated headers add up, so two headers saying "chunked" make two items
            // and are refused below.
            codings += listItems(field.second);
        } else if (name.compare("Connection", Qt::CaseInsensitive) == 0) {
            const QList<QByteArray> options = listItems(field.second);
            close = close || options.contains("close");
            keepAlive = keepAlive || options.contains("keep-alive");
        } else if (name.compare("Expect", Qt::CaseInsensitive) == 0) {
            m_request.expectContinue = m_request.minorVersion >= 1
                && field.second.compare("100-continue", Qt::CaseInsensitive) == 0;
        }
    }
    // RFC 9112: an HTTP/1.1 request names its host exactly once, and an
    // HTTP/1.0 peer does not know chunked framing; an intermediary that reads
    // either differently would see other requests than we do.
    if (hosts > 1)
        return fail("more than one Host header");
    if (hosts == 0 && m_request.minorVersion >= 1)
        return fail("no Host header");
    if (hasTransferEncoding && m_request.minorVersion == 0)
        return fail("Transfer-Encoding on HTTP/1.0");
    // "close" wins over "keep-alive". Without either, HTTP/1.0 closes and later minor versions
    // stay open.
    m_request.keepAlive = !close && (m_request.minorVersion >= 1 || keepAlive);

    m_bodyStart = m_scan;
    if (!codings.isEmpty()) {
        // Anything but plain chunked leaves the body's end unknown, and a
        // length beside it is how requests get smuggled: refuse both.
        if (codings.size() != 1 || codings.first() != "chunked")
            return fail("unsupported Transfer-Encoding");
        if (contentLength >= 0)
            return fail("both Content-Length and Transfer-Encoding");
        m_phase = Phase::ChunkSize;
        return HttpParseResult();
    }
    if (contentLength > 0) {
        m_contentLength = contentLength;
        m_phase = Phase::Body;
        return HttpParseResult();
    }
    // Nothing is left to send, so a client that announced an expectation gets its final answer
    // directly. An absent length and a length of 0 both end here.
    m_request.expectContinue = false;
    return complete(m_scan);
}

// Runs the chunked states over whatever is buffered. A break leaves the switch and loops on with
// the new phase; a return happens when bytes run out, the request is complete or it is Bad. The
// phase, m_scan and m_chunkLeft carry the position to the next call.
HttpParseResult HttpRequestParser::parseChunked(const char *data, qsizetype size)
{
    auto incomplete = [&] {
        HttpParseResult result;
        result.wantsContinue = m_request.expectContinue && size == m_bodyStart;
        return result;
    };
    for (;;) {
        switch (m_phase) {
        case Phase::ChunkSize: {
            const void *found = std::memchr(data + m_scan, '\n', size_t(size - m_scan));
            if (!found) {
                if (size - m_scan > MaxChunkLine)
                    return fail("chunk size line too long");
                return incomplete();
            }
            const char *lf = static_cast<const char *>(found);
            const char *p = data + m_scan;
            const char *end = lineEnd(p, lf);
            // The check above covers a line still without its end; this one covers a line that
            // arrived whole.
            if (end - p > MaxChunkLine)
                return fail("chunk size line too long");
            qsizetype chunk = 0;
            const char *digits = p;
            for (; p != end && httpHexValue(*p) >= 0; ++p) {
                chunk = chunk * 16 + httpHexValue(*p);
                // Tested after each digit, so chunk is at most 16 times MaxBodySize plus 15 before
                // the test and cannot overflow. "1a;x=1" gives 1, then 26; the extension after ';'
                // is ignored.
                if (chunk > MaxBodySize)
                    return fail("body too large", 413);
            }
            if (p == digits)
                return fail("malformed chunk size");
            while (p != end && isBlank(*p))
                ++p;
            if (p != end && *p != ';')
                return fail("malformed chunk size");
            m_scan = lf - data + 1;
            // The last chunk has no data and no line end of its own, so the trailers start right
            // behind its size line.
            if (chunk == 0) {
                m_trailerStart = m_scan;
                m_phase = Phase::Trailers;
                break;
            }
            if (m_request.body.size() + chunk > MaxBodySize)
                return fail("body too large", 413);
            // Framing that outweighs the body itself is not an upload.
            if (m_scan - m_bodyStart - m_request.body.size() > MaxBodySize)
                return fail("chunk framing too large");
            m_chunkLeft = chunk;
            m_phase = Phase::ChunkData;
            break;
        }
        case Phase::ChunkData: {
            // Takes what is there of the chunk: with 10 bytes announced and 4 buffered, 4 are
            // appended and m_chunkLeft keeps 6 for the next call.
            const qsizetype take = qMin(size - m_scan, m_chunkLeft);
            m_request.body.append(data + m_scan, int(take));
            m_scan += take;
            m_chunkLeft -= take;
            if (m_chunkLeft > 0)
                return incomplete();
            m_phase = Phase::ChunkDataEnd;
            break;
        }
        case Phase::ChunkDataEnd:
            if (m_scan >= size)
                return incomplete();
            if (data[m_scan] == '\r') {
                // m_scan stays on the '\r' when it is the last byte, so the next call sees the
                // pair together.
                if (m_scan + 1 >= size)
                    return incomplete();
                if (data[m_scan + 1] != '\n')
                    return fail("chunk data not followed by a line end");
                ++m_scan;
            } else if (data[m_scan] != '\n') {
                return fail("chunk data not followed by a line end");
            }
            ++m_scan;
            m_phase = Phase::ChunkSize;
            break;
        case Phase::Trailers: {
            const void *found = std::memchr(data + m_scan, '\n', size_t(size - m_scan));
            if (!found) {
                if (size - m_trailerStart > MaxHeaderSize)
                    return fail("trailer section too large");
                return incomplete();
            }
            const char *lf = static_cast<const char *>(found);
            const char *line = data + m_scan;
            const char *end = lineEnd(line, lf);
            m_scan = lf - data + 1;
            // A blank line ends the request, directly after the zero chunk if there are no
            // trailers. Other trailer lines are checked for their form and dropped; they do not
            // join the headers.
            if (line == end)
                return complete(m_scan);
            if (m_scan - m_trailerStart > MaxHeaderSize)
                return fail("trailer section too large");
            const char *colon
                = static_cast<const char *>(std::memchr(line, ':', size_t(end - line)));
            if (!colon || !isToken(line, colon))
                return fail("malformed trailer line");
            break;
        }
        // parse() deals with these phases before it calls this method. Naming them instead of
        // using a default lets a compiler warn when a new Phase has no case.
        case Phase::Head:
        case Phase::Body:
        case Phase::Failed:
            return fail("internal parser state");
        }
    }
}

HttpParseResult parseHttpRequest(const char *data, qsizetype size)
{
    // The parser lives for this call alone, so after Incomplete the caller has to pass the whole
    // request again, from its first byte.
    HttpRequestParser parser;
    return parser.parse(data, size);
}

int httpHexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // parseChunked() relies on the negative value to find where the digits stop.
    return -1;
}

QByteArray httpReasonPhrase(int status)
{
    switch (status) {
    case 200:
        return QByteArrayLiteral("OK");
    case 202:
        return QByteArrayLiteral("Accepted");
    case 204:
        return QByteArrayLiteral("No Content");
    case 303:
        return QByteArrayLiteral("See Other");
    case 400:
        return QByteArrayLiteral("Bad Request");
    case 401:
        return QByteArrayLiteral("Unauthorized");
    case 403:
        return QByteArrayLiteral("Forbidden");
    case 404:
        return QByteArrayLiteral("Not Found");
    case 405:
        return QByteArrayLiteral("Method Not Allowed");
    case 408:
        return QByteArrayLiteral("Request Timeout");
    case 413:
        return QByteArrayLiteral("Payload Too Large");
    case 429:
        return QByteArrayLiteral("Too Many Requests");
    case 500:
        return QByteArrayLiteral("Internal Server Error");
    case 502:
        return QByteArrayLiteral("Bad Gateway");
    case 503:
        return QByteArrayLiteral("Service Unavailable");
    case 504:
        return QByteArrayLiteral("Gateway Timeout");
    // A status without a case still gets a non-empty phrase; a new status the collector answers
    // with needs its own case above.
    default:
        return QByteArrayLiteral("Status");
    }
}
