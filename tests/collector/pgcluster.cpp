/*
 * Runs a throwaway PostgreSQL server that listens only on a unix socket in a temporary folder.
 * setUp() must come first: it picks the binaries, the folders and the user that run() relies on
 * for each server tool, then creates the cluster and ends in start(). createDatabase() connects to
 * the running server through the address that location() builds. stop() keeps the data, so start()
 * can bring the same cluster back.
 */
#include "pgcluster.h"

#include "qrastore.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The superuser that initdb creates and location() connects as; trust authentication asks it for
// no password.
const QString User = QStringLiteral("qra");
}

PgCluster::~PgCluster()
{
    // The server has to be down before m_dir goes, since the temporary folder deletes the data
    // with it.
    if (m_running)
        stop();
}

bool PgCluster::run(const QString &program, const QStringList &arguments, QString *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // The postgres user can enter this folder, which need not hold for the caller's current
    // directory.
    process.setWorkingDirectory(m_dir->path());
    const QString path = m_bin + QLatin1Char('/') + program;
    // PostgreSQL refuses to run as root, so a root caller goes through runuser; the "--" keeps
    // runuser from reading the program's options as its own.
    if (m_asPostgres)
        process.start(QStringLiteral("runuser"),
                      QStringList {QStringLiteral("-u"), QStringLiteral("postgres"),
                                   QStringLiteral("--"), path}
                          + arguments);
    else
        process.start(path, arguments);
    // Failing to start, running over a minute, crashing and a non-zero exit code all count as
    // failure; output is filled in each case.
    const bool finished = process.waitForFinished(60000);
    *output = QString::fromLocal8Bit(process.readAll());
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool PgCluster::setUp(QString *why)
{
    const QStringList versions = QDir(QStringLiteral("/usr/lib/postgresql"))
                                     .entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    // The last folder in name order with an executable initdb wins: with 14 and 16 installed, 16
    // is used.
    for (const QString &version : versions) {
        const QString bin
            = QStringLiteral("/usr/lib/postgresql/") + version + QStringLiteral("/bin");
        if (QFileInfo(bin + QStringLiteral("/initdb")).isExecutable())
            m_bin = bin;
    }
    if (m_bin.isEmpty()) {
        *why = QStringLiteral("no PostgreSQL server installed (Debian: postgresql)");
        return false;
    }
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
        *why = QStringLiteral("Qt's QPSQL driver is missing (Debian: libqt5sql5-psql)");
        return false;
    }
    // Short: a unix socket's path has a limit of about 100 bytes.
    m_dir = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/qra-pg-XXXXXX"));
    if (!m_dir->isValid()) {
        *why = QStringLiteral("no temporary folder");
        return false;
    }
    m_dataDir = m_dir->filePath(QStringLiteral("data"));
    m_socketDir = m_dir->filePath(QStringLiteral("sock"));
    QDir().mkpath(m_socketDir);
    if (::geteuid() == 0) {
        const struct passwd *postgres = ::getpwnam("postgres");
        if (!postgres) {
            *why = QStringLiteral("running as root and there is no postgres user to run the "
                                  "server as");
            return false;
        }
        m_asPostgres = true;
        // The server's user must reach its folders; nobody else may.
        ::chmod(QFile::encodeName(m_dir->path()).constData(), 0711);
        // With mode 0711 postgres can pass through the parent folder but not create anything in
        // it, so the data folder is made here and handed over. Without root, initdb makes it.
        QDir().mkpath(m_dataDir);
        for (const QString &folder : {m_dataDir, m_socketDir}) {
            if (::chown(QFile::encodeName(folder).constData(), postgres->pw_uid, postgres->pw_gid)
                != 0) {
                *why = QStringLiteral("cannot hand ") + folder + QStringLiteral(" to postgres");
                return false;
            }
            ::chmod(QFile::encodeName(folder).constData(), 0700);
        }
    }
    QString output;
    if (!run(QStringLiteral("initdb"),
             {QStringLiteral("-D"), m_dataDir, QStringLiteral("-U"), User, QStringLiteral("-A"),
              QStringLiteral("trust"), QStringLiteral("-E"), QStringLiteral("UTF8"),
              QStringLiteral("--no-sync")},
             &output)) {
        *why = QStringLiteral("initdb failed: ") + output.right(400);
        return false;
    }
    return start(why);
}

bool PgCluster::start(QString *why)
{
    QString output;
    // No TCP at all: only the socket in our own folder; no fsync, for speed.
    const QString serverOptions
        = QStringLiteral("-c listen_addresses='' -k ") + m_socketDir + QStringLiteral(" -F");
    // The -w option waits until the server accepts connections, so createDatabase() can connect as
    // soon as this succeeds.
    if (!run(QStringLiteral("pg_ctl"),
             {QStringLiteral("-D"), m_dataDir, QStringLiteral("-o"), serverOptions,
              QStringLiteral("-l"), m_dataDir + QStringLiteral("/server.log"), QStringLiteral("-w"),
              QStringLiteral("-t"), QStringLiteral("60"), QStringLiteral("start")},
             &output)) {
        // The server writes its own messages to the log, not to pg_ctl's output, so the error
        // carries the end of both.
        QFile log(m_dataDir + QStringLiteral("/server.log"));
        log.open(QIODevice::ReadOnly);
        *why = QStringLiteral("pg_ctl start failed: ") + output.right(300)
            + QString::fromLocal8Bit(log.readAll().right(400));
        return false;
    }
    m_running = true;
    return true;
}

bool PgCluster::stop()
{
    QString output;
    const bool stopped = run(QStringLiteral("pg_ctl"),
                             {QStringLiteral("-D"), m_dataDir, QStringLiteral("-m"),
                              QStringLiteral("fast"), QStringLiteral("-w"), QStringLiteral("stop")},
                             &output);
    // A failed stop leaves m_running set, and the destructor then tries again.
    if (stopped)
        m_running = false;
    return stopped;
}

QString PgCluster::location(const QString &database) const
{
    // In libpq's URI form a host parameter that begins with a slash names a socket folder, so the
    // place before the database stays empty.
    return QStringLiteral("postgresql://") + User + QStringLiteral("@/") + database
        + QStringLiteral("?host=") + m_socketDir;
}

bool PgCluster::createDatabase(const QString &name, QString *why)
{
    const QString connection = QStringLiteral("pgcluster-admin");
    bool ok = false;
    {
        // The inner block destroys db and query before removeDatabase(), which needs the
        // connection to be out of use. The postgres database exists from initdb on and gives the
        // statement somewhere to run.
        QSqlDatabase db = QraStore(location(QStringLiteral("postgres"))).open(connection);
        QSqlQuery query(db);
        // The name goes in unquoted, so it must be a plain identifier, and PostgreSQL folds it to
        // lower case.
        ok = db.isOpen() && query.exec(QStringLiteral("CREATE DATABASE ") + name);
        if (!ok)
            *why = db.isOpen() ? query.lastError().text() : db.lastError().text();
    }
    QSqlDatabase::removeDatabase(connection);
    return ok;
}
