// A routing socket (rtnetlink) to the kernel, closed with its owner.
#ifndef QRANETLINKSOCKET_P_H
#define QRANETLINKSOCKET_P_H

#include <QtCore/qglobal.h>

#include <cstddef>

class QraNetlinkSocket
{
    Q_DISABLE_COPY(QraNetlinkSocket)

public:
    QraNetlinkSocket();
    ~QraNetlinkSocket();

    bool isOpen() const { return mFd >= 0; }
    int descriptor() const { return mFd; }

    // Sends one request to the kernel, whole or not at all.
    bool send(const void *request, size_t size);
    // One datagram of the answer into buffer: its size, or -1 when none came
    // within a second. The kernel writes its answer while handling the
    // request, so the wait is a bound, not a pace. A size above the buffer's
    // means that the datagram was cut to fit and its rest is lost.
    qint64 receive(void *buffer, size_t size);

private:
    int mFd = -1;
};

#endif // QRANETLINKSOCKET_P_H
