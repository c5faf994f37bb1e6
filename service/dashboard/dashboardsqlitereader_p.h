// The dashboard's reading of a SQLite store through the engine's own
// interface, on the connection Qt SQL opened. Qt's driver turns every value
// of every row into a QVariant holding a UTF-16 copy; a JSON answer wants the
// stored UTF-8 as it is.
#ifndef DASHBOARDSQLITEREADER_P_H
#define DASHBOARDSQLITEREADER_P_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtCore/QVariantList>

#include <memory>

class QSqlDatabase;
struct sqlite3;
struct sqlite3_stmt;

class DashboardSqliteReader
{
public:
    // Null unless the connection is an open one of Qt's SQLite driver.
    static std::unique_ptr<DashboardSqliteReader> forConnection(const QSqlDatabase &database);
    ~DashboardSqliteReader();

    DashboardSqliteReader(const DashboardSqliteReader &) = delete;
    DashboardSqliteReader &operator=(const DashboardSqliteReader &) = delete;

    // Runs sql with values bound in order; false with the engine's message.
    bool exec(const QString &sql, const QVariantList &values, QString *error);
    // The next row of the last exec(); false at the end or on an error,
    // which error() then tells.
    bool next();
    QString error() const { return m_error; }
    // Ends the statement's read of the file.
    void finish();

    enum class Kind { Null, Integer, Real, Text, Blob };
    Kind kind(int column) const;
    qint64 integer(int column) const;
    // A text's bytes as stored, valid until the next step, and whether they
    // are well-formed UTF-8 (the API then writes them as they are). Not a
    // QByteArray: even one over raw data allocates its header.
    const char *utf8(int column, int *size, bool *wellFormed) const;
    // The value as Qt's driver hands it over, for everything else.
    QVariant variant(int column) const;

private:
    explicit DashboardSqliteReader(sqlite3 *connection);
    sqlite3_stmt *prepared(const QString &sql);

    sqlite3 *m_connection;
    QHash<QString, sqlite3_stmt *> m_statements; // by text; finalized with us
    sqlite3_stmt *m_current = nullptr;
    QString m_error;
};

#endif // DASHBOARDSQLITEREADER_P_H
