// A throwaway PostgreSQL cluster in a temporary folder, reached over a Unix
// socket only (no TCP port), started and stopped by the test itself.
#ifndef PGCLUSTER_H
#define PGCLUSTER_H

#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

class PgCluster
{
public:
    PgCluster() = default;
    ~PgCluster();
    PgCluster(const PgCluster &) = delete;
    PgCluster &operator=(const PgCluster &) = delete;

    // False with a reason when PostgreSQL's programs are missing or it does
    // not start.
    bool start(QString *error);
    void stop();
    // The store spec of its "postgres" database.
    QString storeSpec() const;

private:
    bool run(const QStringList &command, QString *error) const;

    QTemporaryDir m_dir;
    QString m_bin;
    bool m_running = false;
};

#endif // PGCLUSTER_H
