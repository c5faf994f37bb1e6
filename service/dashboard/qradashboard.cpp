#include "qradashboard.h"

#include "dashboardserver_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDate>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>

#include <condition_variable>
#include <mutex>

QraDashboard::QraDashboard(const Options &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
{ }

QraDashboard::~QraDashboard()
{
    if (!m_thread)
        return;
    // Ends the thread's event loop; the server stops and goes in its own thread.
    m_thread->quit();
    m_thread->wait();
}

bool QraDashboard::start()
{
    if (m_thread) {
        m_error = QStringLiteral("the dashboard has already been started");
        return false;
    }
    // Qt 5.15 makes its calendar on first use without a lock: made here,
    // before the readers can race to make it with their first days.
    (void)QDate(1970, 1, 1).toString(Qt::ISODate);
    // The server is made, run and destroyed in its thread: nothing of it is
    // ever touched from here, and the start's outcome comes back under a lock.
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    bool ok = false;
    m_thread.reset(QThread::create([&, options = m_options] {
        DashboardServer server(options);
        QString error;
        quint16 port = 0;
        const bool started = server.start(&error, &port);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ok = started;
            m_error = error;
            m_port = port;
            done = true;
            ready.notify_one(); // under the lock: start() cannot return before it is done
        }
        if (started) {
            QEventLoop loop;
            loop.exec();
        }
        server.stop();
    }));
    m_thread->setObjectName(QStringLiteral("qra-dashboard"));
    m_thread->start();
    std::unique_lock<std::mutex> lock(mutex);
    ready.wait(lock, [&] { return done; });
    return ok;
}

quint16 QraDashboard::port() const
{
    return m_port;
}

QString QraDashboard::errorString() const
{
    return m_error;
}

QString QraDashboard::url() const
{
    const QString host = m_options.address.protocol() == QAbstractSocket::IPv6Protocol
        ? QLatin1Char('[') + m_options.address.toString() + QLatin1Char(']')
        : m_options.address.toString();
    const bool https = !m_options.certificateFile.isEmpty();
    return QStringLiteral("%1://%2:%3/")
        .arg(https ? QLatin1String("https") : QLatin1String("http"), host)
        .arg(m_port);
}

QString QraDashboard::defaultWebRoot()
{
    const QString fromEnvironment = qEnvironmentVariable("QRA_DASHBOARD_WEB");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    // Installed: PREFIX/bin/qra-collector and PREFIX/share/qra/dashboard, so
    // the kit can be moved as a whole.
    const QString installed = QDir(QCoreApplication::applicationDirPath())
                                  .absoluteFilePath(QStringLiteral(QRA_DASHBOARD_RELATIVE_WEB));
    if (QFileInfo::exists(installed + QStringLiteral("/index.html")))
        return QDir::cleanPath(installed);
    return QStringLiteral(QRA_DASHBOARD_BUILD_WEB);
}

bool QraDashboard::parseAddress(const QString &text, QHostAddress *address, quint16 *port)
{
    QString host = QStringLiteral("127.0.0.1");
    QString portText = text;
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        host = text.left(colon);
        portText = text.mid(colon + 1);
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
            host = host.mid(1, host.size() - 2);
        else if (host.contains(QLatin1Char(':')))
            return false; // an IPv6 address wants its brackets
    }
    if (host == QLatin1String("localhost"))
        host = QStringLiteral("127.0.0.1");
    bool ok = false;
    const int number = portText.toInt(&ok);
    // Names other than localhost are not looked up: the address is what binds.
    if (!ok || number < 0 || number > 65535 || !address->setAddress(host))
        return false;
    *port = quint16(number);
    return true;
}
