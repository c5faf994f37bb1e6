// The store's multi-row inserts on SQLite through the engine's own interface,
// on the connection Qt SQL opened. Qt's driver copies every bound value into
// a list of its own and names each placeholder as it binds it; here each
// value is bound in place, where the row holds it.
#ifndef QRASQLITEINSERTER_H
#define QRASQLITEINSERTER_H

#include "qrastorerow.h"

#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtCore/QVector>

#include <map>
#include <memory>
#include <utility>

class QSqlDatabase;
struct sqlite3;
struct sqlite3_stmt;

class QraSqliteInserter
{
public:
    // Null unless the connection is an open one of Qt's SQLite driver.
    static std::unique_ptr<QraSqliteInserter> forConnection(const QSqlDatabase &database);
    // Before Qt closes the connection, which fails while statements live.
    ~QraSqliteInserter();

    QraSqliteInserter(const QraSqliteInserter &) = delete;
    QraSqliteInserter &operator=(const QraSqliteInserter &) = delete;

    // One QraStoreRow::insertStatement() of rows (1 to ChunkRows, all of
    // table, each with its columns' values). The keys that come back
    // (documents stored) go to storedKeys, in the engine's order. False with
    // the engine's message; nothing of the rows is referenced afterwards.
    bool insert(QraStoreRow::Table table, const QVector<const QVector<QVariant> *> &rows,
                QVector<QString> *storedKeys, QString *error);
    // The same for whole rows: the texts that QraStoreRow::prepareUtf8Texts()
    // made ahead are bound as they are, the engine's own encoding, with no
    // conversion here.
    bool insert(QraStoreRow::Table table, const QVector<const QraStoreRow *> &rows,
                QVector<QString> *storedKeys, QString *error);

private:
    explicit QraSqliteInserter(sqlite3 *connection);
    sqlite3_stmt *prepared(QraStoreRow::Table table, int rows, QString *error);
    template<typename Row, typename Bind>
    bool insertRows(QraStoreRow::Table table, const QVector<Row> &rows, Bind bindRow,
                    QVector<QString> *storedKeys, QString *error);

    sqlite3 *m_connection;
    std::map<std::pair<int, int>, sqlite3_stmt *> m_statements; // finalized with us
};

#endif // QRASQLITEINSERTER_H
