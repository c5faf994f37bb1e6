// The guard that keeps a write on a closed connection from raising SIGPIPE in
// the host, tried with a plain write() as a TLS library without MSG_NOSIGNAL
// would make it.
#include "sigpipeguard.h"

#include <QtTest>

#include <atomic>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::atomic<int> gDelivered {0};
extern "C" void countSigpipe(int)
{
    ++gDelivered;
}

bool sigpipePending()
{
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// write() to a socket whose peer has gone: EPIPE, and SIGPIPE for the thread.
bool writeToClosedSocket()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return false;
    ::close(fds[1]);
    const ssize_t n = ::write(fds[0], "x", 1);
    const int error = errno;
    ::close(fds[0]);
    return n == -1 && error == EPIPE;
}

} // namespace

class TestTransportSigpipe : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void guard_data();
    void guard();

private:
    struct sigaction mPrevious
    {
    };
};

void TestTransportSigpipe::initTestCase()
{
#if defined(__APPLE__)
    QSKIP("macOS sockets carry SO_NOSIGPIPE; the guard does nothing there");
#endif
    struct sigaction counting
    {
    };
    counting.sa_handler = countSigpipe;
    sigemptyset(&counting.sa_mask);
    QCOMPARE(sigaction(SIGPIPE, &counting, &mPrevious), 0);
}

void TestTransportSigpipe::cleanupTestCase()
{
    sigaction(SIGPIPE, &mPrevious, nullptr);
}

void TestTransportSigpipe::guard_data()
{
    QTest::addColumn<bool>("guarded");
    QTest::addColumn<bool>("blockedByHost");
    QTest::addColumn<int>("delivered");
    QTest::addColumn<bool>("pendingAfter");

    // The control shows that the write does raise the signal.
    QTest::newRow("unguarded") << false << false << 1 << false;
    QTest::newRow("guarded") << true << false << 0 << false;
    // A host that blocks SIGPIPE itself finds it pending, as without the guard.
    QTest::newRow("guarded, host blocks it") << true << true << 0 << true;
}

void TestTransportSigpipe::guard()
{
    QFETCH(bool, guarded);
    QFETCH(bool, blockedByHost);
    QFETCH(int, delivered);
    QFETCH(bool, pendingAfter);

    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t hostMask;
    pthread_sigmask(blockedByHost ? SIG_BLOCK : SIG_UNBLOCK, &pipe, &hostMask);
    gDelivered = 0;

    if (guarded) {
        const brevant::SigpipeGuard guard;
        QVERIFY(writeToClosedSocket());
    } else {
        QVERIFY(writeToClosedSocket());
    }

    QCOMPARE(gDelivered.load(), delivered);
    QCOMPARE(sigpipePending(), pendingAfter);
    sigset_t nowMask;
    pthread_sigmask(SIG_BLOCK, nullptr, &nowMask);
    QCOMPARE(sigismember(&nowMask, SIGPIPE) == 1, blockedByHost);

    // Leave nothing pending for the next row.
    if (pendingAfter) {
        const timespec zero {0, 0};
        QCOMPARE(sigtimedwait(&pipe, nullptr, &zero), SIGPIPE);
    }
    pthread_sigmask(SIG_SETMASK, &hostMask, nullptr);
}

QTEST_GUILESS_MAIN(TestTransportSigpipe)
#include "tst_transport_sigpipe.moc"
