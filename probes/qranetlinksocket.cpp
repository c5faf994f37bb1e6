/*
 * Holds one kernel routing socket and exchanges requests and answer datagrams over it. A failed
 * open leaves the descriptor negative, and send() and receive() then fail at once, so a caller may
 * use them without asking isOpen() first.
 */
#include "qranetlinksocket_p.h"

#include <cerrno>

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

QraNetlinkSocket::QraNetlinkSocket()
    : mFd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE))
{ }

QraNetlinkSocket::~QraNetlinkSocket()
{
    if (mFd >= 0)
        ::close(mFd);
}

bool QraNetlinkSocket::send(const void *request, size_t size)
{
    if (mFd < 0)
        return false;
    ssize_t sent;
    do {
        // Unbound and unconnected, the socket sends to the kernel.
        sent = ::send(mFd, request, size, 0);
    } while (sent < 0 && errno == EINTR);
    return sent >= 0 && size_t(sent) == size;
}

qint64 QraNetlinkSocket::receive(void *buffer, size_t size)
{
    if (mFd < 0)
        return -1;
    bool waited = false;
    for (;;) {
        // MSG_TRUNC: the datagram's own length, even where it did not fit.
        const ssize_t received = ::recv(mFd, buffer, size, MSG_DONTWAIT | MSG_TRUNC);
        if (received >= 0)
            return received;
        if (errno == EINTR)
            continue;
        // Only an empty queue leads to the wait, and only once: when the queue is still empty
        // after poll() reported the socket readable, the call gives up instead of looping.
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || waited)
            return -1;
        pollfd ready = {mFd, POLLIN, 0};
        int polled;
        do {
            polled = ::poll(&ready, 1, 1000);
        } while (polled < 0 && errno == EINTR);
        if (polled <= 0)
            return -1;
        waited = true;
    }
}
