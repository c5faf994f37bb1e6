#include "pgcluster.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>

#include <pwd.h>
#include <unistd.h>

namespace {

// PostgreSQL refuses to run as root: then the cluster belongs to "postgres".
bool asRoot()
{
    return ::geteuid() == 0;
}

} // namespace

PgCluster::~PgCluster()
{
    stop();
}

bool PgCluster::run(const QStringList &command, QString *error) const
{
    QStringList arguments = command;
    QString program = m_bin + QLatin1Char('/') + arguments.takeFirst();
    if (asRoot()) {
        arguments = QStringList {QStringLiteral("-u"), QStringLiteral("postgres"),
                                 QStringLiteral("--"), program}
            + arguments;
        program = QStringLiteral("runuser");
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        *error = QStringLiteral("%1 failed: %2")
                     .arg(command.first(), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

bool PgCluster::start(QString *error)
{
    const QDir versions(QStringLiteral("/usr/lib/postgresql"));
    for (const QString &version : versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (QFileInfo::exists(versions.filePath(version) + QStringLiteral("/bin/initdb")))
            m_bin = versions.filePath(version) + QStringLiteral("/bin");
    }
    if (m_bin.isEmpty()) {
        *error = QStringLiteral("PostgreSQL's server programs are not installed");
        return false;
    }
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    if (asRoot()) {
        const passwd *user = ::getpwnam("postgres");
        if (!user
            || ::chown(QFile::encodeName(m_dir.path()).constData(), user->pw_uid, user->pw_gid)
                != 0) {
            *error = QStringLiteral("no postgres user to run the cluster as");
            return false;
        }
    }
    const QString data = m_dir.filePath(QStringLiteral("data"));
    if (!run({QStringLiteral("initdb"), QStringLiteral("-D"), data, QStringLiteral("-A"),
              QStringLiteral("trust"), QStringLiteral("-U"), QStringLiteral("qra"),
              QStringLiteral("--no-sync"), QStringLiteral("--encoding=UTF8"),
              QStringLiteral("--locale=C")},
             error))
        return false;
    if (!run({QStringLiteral("pg_ctl"), QStringLiteral("-D"), data, QStringLiteral("-w"),
              QStringLiteral("-l"), m_dir.filePath(QStringLiteral("log")), QStringLiteral("-o"),
              QStringLiteral("-c listen_addresses='' -c fsync=off -k ") + m_dir.path(),
              QStringLiteral("start")},
             error))
        return false;
    m_running = true;
    return true;
}

void PgCluster::stop()
{
    if (!m_running)
        return;
    QString ignored;
    run({QStringLiteral("pg_ctl"), QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")),
         QStringLiteral("-w"), QStringLiteral("-m"), QStringLiteral("immediate"),
         QStringLiteral("stop")},
        &ignored);
    m_running = false;
}

QString PgCluster::storeSpec() const
{
    return QStringLiteral("postgresql://qra@/postgres?host=") + m_dir.path();
}
