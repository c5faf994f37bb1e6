// The collector's request reader. The first byte sets how many bytes each
// read adds (1 to 64); the rest is the stream a client sends, possibly
// several requests in a row. Fed piece by piece, the parser must give at
// every step the answer a fresh one-shot parse gives for the same bytes.
#include "httprequestparser.h"
#include "qrafuzz.h"
#include "qrafuzzinput_p.h"

namespace {
bool sameRequest(const HttpRequest &a, const HttpRequest &b)
{
    return a.method == b.method && a.target == b.target && a.path == b.path && a.query == b.query
        && a.minorVersion == b.minorVersion && a.headers == b.headers && a.body == b.body
        && a.keepAlive == b.keepAlive && a.expectContinue == b.expectContinue;
}

void checkResult(const HttpParseResult &result, qsizetype size)
{
    switch (result.status) {
    case HttpParseResult::Complete:
        QRA_FUZZ_CHECK(result.consumed > 0 && result.consumed <= size);
        QRA_FUZZ_CHECK(!result.wantsContinue);
        QRA_FUZZ_CHECK(result.request.body.size() <= HttpRequestParser::MaxBodySize);
        QRA_FUZZ_CHECK(!result.request.method.isEmpty());
        QRA_FUZZ_CHECK(result.request.path.startsWith('/') || result.request.path == "*");
        break;
    case HttpParseResult::Bad:
        QRA_FUZZ_CHECK(result.consumed == 0);
        QRA_FUZZ_CHECK(!result.error.isEmpty());
        QRA_FUZZ_CHECK(!result.wantsContinue);
        break;
    case HttpParseResult::Incomplete:
        QRA_FUZZ_CHECK(result.consumed == 0);
        break;
    }
}
} // namespace

int qraFuzzHttpRequest(const uint8_t *data, size_t size)
{
    QraFuzzInput input(data, size);
    const int piece = input.flags() % 64 + 1;
    const QByteArray stream = input.rest();

    HttpRequestParser parser;
    qsizetype start = 0; // where the request being read begins
    qsizetype buffered = 0;
    while (buffered < stream.size()) {
        buffered = qMin<qsizetype>(buffered + piece, stream.size());
        for (;;) {
            const char *begin = stream.constData() + start;
            const qsizetype available = buffered - start;
            const HttpParseResult result = parser.parse(begin, available);
            checkResult(result, available);
            const HttpParseResult whole = parseHttpRequest(begin, available);
            QRA_FUZZ_CHECK(result.status == whole.status);
            QRA_FUZZ_CHECK(result.consumed == whole.consumed);
            QRA_FUZZ_CHECK(result.error == whole.error);
            QRA_FUZZ_CHECK(result.wantsContinue == whole.wantsContinue);
            if (result.status == HttpParseResult::Bad)
                return 0;
            if (result.status == HttpParseResult::Incomplete)
                break;
            QRA_FUZZ_CHECK(sameRequest(result.request, whole.request));
            start += result.consumed;
        }
    }
    return 0;
}
