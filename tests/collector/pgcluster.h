// A throwaway PostgreSQL cluster for the tests: initdb in a temporary
// folder, a server that listens on a unix socket in that folder only, and
// a database per test. Run as the postgres user when the test runs as root
// (the server refuses root).
#ifndef PGCLUSTER_H
#define PGCLUSTER_H

#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <memory>

class PgCluster
{
public:
    PgCluster() = default;
    ~PgCluster(); // stops the server

    // initdb and start; false with a reason (why the tests skip).
    bool setUp(QString *why);
    bool start(QString *why);
    bool stop(); // fast shutdown, waiting for it
    bool isRunning() const { return m_running; }

    // A new empty database and the store location that names it.
    bool createDatabase(const QString &name, QString *why);
    QString location(const QString &database) const;

private:
    bool run(const QString &program, const QStringList &arguments, QString *output);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_bin;
    QString m_socketDir;
    QString m_dataDir;
    bool m_asPostgres = false;
    bool m_running = false;
};

#endif // PGCLUSTER_H
