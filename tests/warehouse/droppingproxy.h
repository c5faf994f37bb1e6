// A loopback TCP proxy in front of one ClickHouse server that forwards each
// request whole and, for the first few INSERTs, closes the connection once
// the server has answered, without passing the answer on: the client then
// knows nothing of what became of its insert. While refusing, it closes every
// connection unread, as a server that is down.
#ifndef DROPPINGPROXY_H
#define DROPPINGPROXY_H

#include <QtCore/QtGlobal>

#include <atomic>
#include <thread>

class DroppingProxy
{
public:
    DroppingProxy(quint16 upstreamPort, int answersToDrop);
    ~DroppingProxy();
    DroppingProxy(const DroppingProxy &) = delete;
    DroppingProxy &operator=(const DroppingProxy &) = delete;

    bool listen(); // on a free loopback port
    quint16 port() const { return m_port; }
    int dropped() const { return m_dropped; }
    int forwarded() const { return m_forwarded; }
    void setRefusing(bool refusing) { m_refusing = refusing; }

private:
    void run();
    void serve(int client);

    quint16 m_upstream;
    int m_toDrop;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stopping {false};
    std::atomic<bool> m_refusing {false};
    std::atomic<int> m_dropped {0};
    std::atomic<int> m_forwarded {0};
    std::thread m_thread;
};

#endif // DROPPINGPROXY_H
