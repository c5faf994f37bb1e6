/*
 * Runs queries straight on the SQLite handle beneath a Qt database connection, keeping prepared
 * statements by their SQL text for reuse. exec() binds the values, next() steps to a row, and the
 * column readers then look at that row. Only one result is open at a time: a new exec(), the end
 * of the rows or an error resets the current statement, which stays in the cache.
 */
#include "dashboardsqlitereader_p.h"

#include "qrastore.h"

#include <sqlite3.h>

namespace {

// A few dozen texts at most (an endpoint and which filters are set).
constexpr int MaxStatements = 128;

// RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF.
bool wellFormedUtf8(const unsigned char *s, int size)
{
    int i = 0;
    while (i < size) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte sets how many bytes follow and, for some, a narrower range for the second
        // one. E0 80 80 is refused as overlong because 80 is below A0; ED A0 80, a surrogate,
        // because A0 is above 9F.
        int more = 0;
        unsigned char low = 0x80, high = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            more = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            more = 2;
            if (c == 0xe0)
                low = 0xa0;
            else if (c == 0xed)
                high = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            more = 3;
            if (c == 0xf0)
                low = 0x90;
            else if (c == 0xf4)
                high = 0x8f;
        } else {
            // A stray continuation byte, C0 or C1 (always overlong), or F5 and up.
            return false;
        }
        // Keeps the reads below inside the text: with two bytes left and two to follow the lead
        // byte, 2 <= 2 refuses it.
        if (size - i <= more)
            return false;
        if (s[i + 1] < low || s[i + 1] > high)
            return false;
        for (int k = 2; k <= more; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xbf)
                return false;
        }
        i += more + 1;
    }
    return true;
}

} // namespace

std::unique_ptr<DashboardSqliteReader>
DashboardSqliteReader::forConnection(const QSqlDatabase &database)
{
    sqlite3 *connection = QraStore::sqliteHandle(database);
    if (!connection)
        return nullptr;
    return std::unique_ptr<DashboardSqliteReader>(new DashboardSqliteReader(connection));
}

DashboardSqliteReader::DashboardSqliteReader(sqlite3 *connection)
    : m_connection(connection)
{ }

DashboardSqliteReader::~DashboardSqliteReader()
{
    // Before Qt closes the connection, which fails while statements live.
    for (sqlite3_stmt *statement : qAsConst(m_statements))
        sqlite3_finalize(statement);
}

// The statement returned stays owned by the cache; callers must not finalize it.
sqlite3_stmt *DashboardSqliteReader::prepared(const QString &sql)
{
    if (sqlite3_stmt *known = m_statements.value(sql))
        return known;
    // The whole cache goes when a new text would be the 129th. No statement is in use then,
    // because exec() calls finish() first.
    if (m_statements.size() >= MaxStatements) {
        for (sqlite3_stmt *statement : qAsConst(m_statements))
            sqlite3_finalize(statement);
        m_statements.clear();
    }
    const QByteArray text = sql.toUtf8();
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v3(m_connection, text.constData(), text.size(), SQLITE_PREPARE_PERSISTENT,
                           &statement, nullptr)
        != SQLITE_OK) {
        m_error = QString::fromUtf8(sqlite3_errmsg(m_connection));
        sqlite3_finalize(statement);
        return nullptr;
    }
    m_statements.insert(sql, statement);
    return statement;
}

bool DashboardSqliteReader::exec(const QString &sql, const QVariantList &values, QString *error)
{
    // SQLite refuses to bind to a statement that is still running, and the same SQL gives the same
    // statement again.
    finish();
    m_error.clear();
    sqlite3_stmt *statement = prepared(sql);
    if (!statement) {
        *error = m_error;
        return false;
    }
    // A reset keeps the old bindings; without this, a parameter given no value now would reuse the
    // last run's.
    sqlite3_clear_bindings(statement);
    for (int i = 0; i < values.size(); ++i) {
        const QVariant &value = values.at(i);
        int bound = SQLITE_OK;
        // Tested before the type, since a null string would otherwise be bound as empty text.
        // Parameters count from 1.
        if (value.isNull()) {
            bound = sqlite3_bind_null(statement, i + 1);
        } else if (value.userType() == QMetaType::QString) {
            // These bytes go at the end of this branch, so SQLite is told to make its own copy.
            const QByteArray text = value.toString().toUtf8();
            bound = sqlite3_bind_text(statement, i + 1, text.constData(), text.size(),
                                      SQLITE_TRANSIENT);
        } else {
            bound = sqlite3_bind_int64(statement, i + 1, value.toLongLong());
        }
        if (bound != SQLITE_OK) {
            *error = m_error = QString::fromUtf8(sqlite3_errmsg(m_connection));
            sqlite3_reset(statement);
            return false;
        }
    }
    // Nothing has run yet: an error in execution shows only in next().
    m_current = statement;
    return true;
}

bool DashboardSqliteReader::next()
{
    if (!m_current)
        return false;
    const int status = sqlite3_step(m_current);
    if (status == SQLITE_ROW)
        return true;
    // False means either the end of the rows or a failure; only a failure sets m_error.
    if (status != SQLITE_DONE)
        m_error = QString::fromUtf8(sqlite3_errmsg(m_connection));
    finish();
    return false;
}

void DashboardSqliteReader::finish()
{
    // Clearing the pointer makes a second call harmless.
    if (m_current)
        sqlite3_reset(std::exchange(m_current, nullptr));
}

DashboardSqliteReader::Kind DashboardSqliteReader::kind(int column) const
{
    // The type of this row's value, not the column's declared one. Ask before reading the value as
    // text, which may convert it.
    switch (sqlite3_column_type(m_current, column)) {
    case SQLITE_NULL:
        return Kind::Null;
    case SQLITE_INTEGER:
        return Kind::Integer;
    case SQLITE_FLOAT:
        return Kind::Real;
    case SQLITE_BLOB:
        return Kind::Blob;
    default:
        return Kind::Text;
    }
}

qint64 DashboardSqliteReader::integer(int column) const
{
    return sqlite3_column_int64(m_current, column);
}

const char *DashboardSqliteReader::utf8(int column, int *size, bool *wellFormed) const
{
    // Text first, then its size, so that the size is that of the UTF-8 form. The pointer lasts
    // only until the next step, reset or conversion of this column. SQL NULL gives a null pointer,
    // size 0 and well-formed.
    const auto *text = sqlite3_column_text(m_current, column);
    *size = sqlite3_column_bytes(m_current, column);
    *wellFormed = wellFormedUtf8(text, *size);
    return reinterpret_cast<const char *>(text);
}

QVariant DashboardSqliteReader::variant(int column) const
{
    // What Qt's driver makes of each kind, so that both ways write one text.
    switch (kind(column)) {
    case Kind::Null:
        return QVariant(QVariant::String);
    case Kind::Integer:
        return qint64(sqlite3_column_int64(m_current, column));
    case Kind::Real:
        return sqlite3_column_double(m_current, column);
    case Kind::Blob: {
        const auto *bytes = static_cast<const char *>(sqlite3_column_blob(m_current, column));
        return QByteArray(bytes, sqlite3_column_bytes(m_current, column));
    }
    case Kind::Text:
        break;
    }
    const auto *text = static_cast<const QChar *>(sqlite3_column_text16(m_current, column));
    // The size comes in bytes, two to a QChar: 10 bytes make 5 characters. QString copies them, so
    // the result outlives the row.
    return QString(text, sqlite3_column_bytes16(m_current, column) / int(sizeof(QChar)));
}
