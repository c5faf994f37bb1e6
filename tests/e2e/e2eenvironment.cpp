/*
 * Steers the transport through the process environment and builds the record the tests report.
 * Call clearTransportEnvironment() first, since it drops the timeouts and overwrites the
 * endpoints; setEndpoints() and setTimeouts() then replace values for objects created later.
 */
#include "e2eenvironment.h"

#include <QtCore/QtGlobal>

namespace E2e {

void clearTransportEnvironment()
{
    // Variable names are case-sensitive on Unix, so both spellings of each proxy variable have to
    // go; one left over could send loopback requests through a proxy.
    static const char *const names[]
        = {"BREVANT_UA_URL",  "BREVANT_GA4_URL",    "BREVANT_BIGDATA_URL",
           "BREVANT_CA_FILE", "BREVANT_TIMEOUT_MS", "BREVANT_CONNECT_TIMEOUT_MS",
           "http_proxy",      "HTTP_PROXY",         "https_proxy",
           "HTTPS_PROXY",     "all_proxy",          "ALL_PROXY",
           "no_proxy",        "NO_PROXY",           "CURL_CA_BUNDLE",
           "SSL_CERT_FILE",   "SSL_CERT_DIR",       "CURL_HOME"};
    for (const char *name : names)
        qunsetenv(name);
    // Unset, the library would use its real servers: a test that forgets its
    // endpoints reaches a closed loopback port instead.
    setEndpoints("http://127.0.0.1:9/collect", "http://127.0.0.1:9/g/collect",
                 "http://127.0.0.1:9/bigdata");
}

void setEndpoints(const QByteArray &ua, const QByteArray &ga4, const QByteArray &bigData)
{
    qputenv("BREVANT_UA_URL", ua);
    qputenv("BREVANT_GA4_URL", ga4);
    qputenv("BREVANT_BIGDATA_URL", bigData);
}

// Both values are written as decimal text without a range check: 1500 becomes "1500".
void setTimeouts(int transferMs, int connectMs)
{
    qputenv("BREVANT_TIMEOUT_MS", QByteArray::number(transferMs));
    qputenv("BREVANT_CONNECT_TIMEOUT_MS", QByteArray::number(connectMs));
}

QraBag record(const QString &category)
{
    QraBag bag;
    bag.category = category;
    bag.action = QStringLiteral("Save");
    bag.labels = QStringList {QStringLiteral("PDF")};
    return bag;
}

} // namespace E2e
