/*
 * Runs multi-row inserts straight on the sqlite3 handle of a connection that Qt keeps owning. Both
 * insert() overloads only supply a way to bind one row; insertRows() checks the rows, takes a
 * statement from prepared(), binds, steps and collects the returned keys. Statements stay cached
 * in m_statements until the destructor, so the object has to go before the connection closes.
 * Bound texts are mostly not copied, so the rows must stay unchanged until the call returns.
 */
#include "qrasqliteinserter.h"

#include "qrastore.h"

#include <sqlite3.h>

namespace {

QString engineError(sqlite3 *connection)
{
    return QString::fromUtf8(sqlite3_errmsg(connection));
}

// As Qt's driver binds each type, so that both ways store the same values;
// texts and bytes stay where the row keeps them until the statement is reset.
int bind(sqlite3_stmt *statement, int index, const QVariant &value)
{
    if (value.isNull())
        return sqlite3_bind_null(statement, index);
    switch (value.userType()) {
    case QMetaType::QString: {
        const auto *text = static_cast<const QString *>(value.constData());
        // The length is in bytes, not characters: a text of 5 QChars is passed as 10.
        return sqlite3_bind_text16(statement, index, text->utf16(),
                                   text->size() * int(sizeof(QChar)), SQLITE_STATIC);
    }
    case QMetaType::Int:
    case QMetaType::Bool:
        return sqlite3_bind_int(statement, index, value.toInt());
    // An unsigned value such as 3000000000 does not fit an int, so it takes the 64-bit call.
    case QMetaType::UInt:
    case QMetaType::LongLong:
        return sqlite3_bind_int64(statement, index, value.toLongLong());
    case QMetaType::Double:
        return sqlite3_bind_double(statement, index, value.toDouble());
    case QMetaType::QByteArray: {
        const auto *bytes = static_cast<const QByteArray *>(value.constData());
        return sqlite3_bind_blob(statement, index, bytes->constData(), bytes->size(),
                                 SQLITE_STATIC);
    }
    default: {
        // This text is a local that dies on return, so SQLite has to take its own copy
        // (SQLITE_TRANSIENT).
        const QString text = value.toString();
        return sqlite3_bind_text16(statement, index, text.utf16(), text.size() * int(sizeof(QChar)),
                                   SQLITE_TRANSIENT);
    }
    }
}

// These two overloads let insertRows() check the width of either kind of row with the same code.
const QVector<QVariant> &valuesOf(const QVector<QVariant> *row)
{
    return *row;
}

const QVector<QVariant> &valuesOf(const QraStoreRow *row)
{
    return row->values;
}

} // namespace

std::unique_ptr<QraSqliteInserter> QraSqliteInserter::forConnection(const QSqlDatabase &database)
{
    sqlite3 *connection = QraStore::sqliteHandle(database);
    if (!connection)
        return nullptr;
    // The constructor is private, which std::make_unique could not call.
    return std::unique_ptr<QraSqliteInserter>(new QraSqliteInserter(connection));
}

QraSqliteInserter::QraSqliteInserter(sqlite3 *connection)
    : m_connection(connection)
{ }

QraSqliteInserter::~QraSqliteInserter()
{
    for (const auto &statement : m_statements)
        sqlite3_finalize(statement.second);
}

sqlite3_stmt *QraSqliteInserter::prepared(QraStoreRow::Table table, int rows, QString *error)
{
    // The statement's text depends on both parts: inserts of 3 and of 5 rows into one table are
    // two entries.
    const auto key = std::make_pair(int(table), rows);
    const auto known = m_statements.find(key);
    if (known != m_statements.end())
        return known->second;
    const QByteArray text = QraStoreRow::insertStatement(table, rows).toUtf8();
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v3(m_connection, text.constData(), text.size(), SQLITE_PREPARE_PERSISTENT,
                           &statement, nullptr)
        != SQLITE_OK) {
        *error = engineError(m_connection);
        // Does nothing when the pointer is null, as it is after a failed prepare. Nothing is
        // cached then, so the next call tries again.
        sqlite3_finalize(statement);
        return nullptr;
    }
    m_statements.emplace(key, statement);
    return statement;
}

bool QraSqliteInserter::insert(QraStoreRow::Table table,
                               const QVector<const QVector<QVariant> *> &rows,
                               QVector<QString> *storedKeys, QString *error)
{
    // The index runs on across rows, hence the pointer: with 3 columns, the second row starts at
    // placeholder 4.
    const auto bindRow = [](sqlite3_stmt *statement, int *index, const QVector<QVariant> *row) {
        for (const QVariant &value : *row) {
            if (bind(statement, ++*index, value) != SQLITE_OK)
                return false;
        }
        return true;
    };
    return insertRows(table, rows, bindRow, storedKeys, error);
}

bool QraSqliteInserter::insert(QraStoreRow::Table table, const QVector<const QraStoreRow *> &rows,
                               QVector<QString> *storedKeys, QString *error)
{
    const auto bindRow = [](sqlite3_stmt *statement, int *index, const QraStoreRow *row) {
        // utf8Spans holds a begin and an end offset into utf8Texts for each value. A row whose
        // spans do not match its values in number is bound wholly from the values.
        const bool prepared = row->utf8Spans.size() == 2 * row->values.size();
        for (int i = 0; i < row->values.size(); ++i) {
            // A negative begin marks a value without a prepared text, which goes through bind().
            // Offsets 10 and 14 bind the 4 bytes from 10 on.
            const int begin = prepared ? row->utf8Spans.at(2 * i) : -1;
            const int status = begin < 0
                ? bind(statement, ++*index, row->values.at(i))
                : sqlite3_bind_text(statement, ++*index, row->utf8Texts.constData() + begin,
                                    row->utf8Spans.at(2 * i + 1) - begin, SQLITE_STATIC);
            if (status != SQLITE_OK)
                return false;
        }
        return true;
    };
    return insertRows(table, rows, bindRow, storedKeys, error);
}

template<typename Row, typename Bind>
bool QraSqliteInserter::insertRows(QraStoreRow::Table table, const QVector<Row> &rows, Bind bindRow,
                                   QVector<QString> *storedKeys, QString *error)
{
    // Checked before prepared(), so that no statement is built or cached for a count out of range.
    if (rows.isEmpty() || rows.size() > QraStoreRow::ChunkRows) {
        *error = QStringLiteral("an insert of %1 rows").arg(rows.size());
        return false;
    }
    // One row short of values would shift all that follow it into the
    // wrong columns.
    const int columns = QraStoreRow::columns(table).size();
    for (const Row &row : rows) {
        const int size = valuesOf(row).size();
        if (size != columns) {
            *error = QStringLiteral("a row of %1 values for %2 columns").arg(size).arg(columns);
            return false;
        }
    }
    sqlite3_stmt *statement = prepared(table, rows.size(), error);
    if (!statement)
        return false;
    // Reset and unbound on every way out: the bound texts belong to the rows.
    struct Release
    {
        sqlite3_stmt *statement;
        ~Release()
        {
            // A reset alone keeps the bindings, so the cached statement would go on pointing into
            // rows that the caller may free.
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    } release {statement};

    // SQLite counts placeholders from 1; bindRow increments before each use.
    int index = 0;
    for (const Row &row : rows) {
        if (!bindRow(statement, &index, row)) {
            *error = engineError(m_connection);
            return false;
        }
    }
    int status;
    while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
        // A stored row without a key returns NULL and has nothing to report.
        if (sqlite3_column_type(statement, 0) == SQLITE_NULL)
            continue;
        // The text is fetched before its size, so that the size is that of the UTF-16 form: a key
        // of 36 characters gives 72 bytes, divided by 2. QString copies it, as the pointer is good
        // only until the next step.
        const auto *text = static_cast<const QChar *>(sqlite3_column_text16(statement, 0));
        storedKeys->append(
            QString(text, sqlite3_column_bytes16(statement, 0) / int(sizeof(QChar))));
    }
    // The message is read before the return, because Release then resets the statement.
    if (status != SQLITE_DONE) {
        *error = engineError(m_connection);
        return false;
    }
    return true;
}
