/*
 * Passes HTTP requests on to a server on loopback, but withholds the answers to the first few
 * INSERTs, so the client sees a closed connection although the server did answer. listen() picks a
 * port and starts the thread, which handles one connection at a time in run() and serve(). The
 * destructor sets the stop flag and joins the thread.
 */
#include "droppingproxy.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int TimeoutMs = 60000;

// Reads what is there within the timeout; false on the peer's end or error.
bool readSome(int fd, QByteArray *into)
{
    struct pollfd wait = {fd, POLLIN, 0};
    // The timeout counts anew for each call, so it limits a silence and not the whole transfer.
    if (::poll(&wait, 1, TimeoutMs) <= 0)
        return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return false;
    into->append(buffer, int(n));
    return true;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        // send() may take only part of the bytes, so the loop goes on from there. Without
        // MSG_NOSIGNAL a peer that has closed would end the process with SIGPIPE.
        const ssize_t n
            = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

} // namespace

DroppingProxy::DroppingProxy(quint16 upstreamPort, int answersToDrop)
    : m_upstream(upstreamPort)
    , m_toDrop(answersToDrop)
{ }

DroppingProxy::~DroppingProxy()
{
    m_stopping = true;
    // There is no thread if listen() failed or was not called. The listener is closed only after
    // the join because run() still polls it.
    if (m_thread.joinable())
        m_thread.join();
    if (m_listener >= 0)
        ::close(m_listener);
}

bool DroppingProxy::listen()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) != 0
        || ::listen(m_listener, 16) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return false;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { run(); });
    return true;
}

void DroppingProxy::run()
{
    while (!m_stopping) {
        struct pollfd wait = {m_listener, POLLIN, 0};
        // Waking every 100 ms lets the loop notice m_stopping when no client comes.
        if (::poll(&wait, 1, 100) <= 0)
            continue;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        if (!m_refusing)
            serve(client);
        ::close(client);
    }
}

// One request a connection: the server is asked to close after its answer,
// so the answer is whatever arrives until then.
void DroppingProxy::serve(int client)
{
    QByteArray request;
    int headEnd = -1;
    while ((headEnd = request.indexOf("\r\n\r\n")) < 0) {
        if (!readSome(client, &request))
            return;
    }
    qint64 length = 0;
    for (const QByteArray &line : request.left(headEnd).split('\n')) {
        if (line.toLower().startsWith("content-length:"))
            length = line.mid(15).trimmed().toLongLong();
    }
    // The 4 is the blank line that ends the head: with headEnd 120 and a length of 30 the request
    // is complete at 154 bytes.
    while (request.size() < headEnd + 4 + length) {
        if (!readSome(client, &request))
            return;
    }
    const int firstLineEnd = request.indexOf("\r\n");
    // Inserted only now, since it shifts the positions used above; firstLineEnd lies before it and
    // stays valid.
    request.insert(firstLineEnd + 2, "Connection: close\r\n");

    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(m_upstream);
    QByteArray answer;
    if (upstream >= 0
        && ::connect(upstream, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
        && writeAll(upstream, request)) {
        while (readSome(upstream, &answer)) { }
    }
    if (upstream >= 0)
        ::close(upstream);
    const bool insert = request.left(firstLineEnd).contains("INSERT");
    // An answer counts as dropped only if the server gave one. Returning without writing leaves
    // run() to close the client's connection.
    if (insert && m_dropped < m_toDrop && !answer.isEmpty()) {
        ++m_dropped;
        return;
    }
    ++m_forwarded;
    writeAll(client, answer);
}
