/*
 * Turns a line-based log on disk into table rows and keeps them in step as the file grows.
 * setFile() forgets the old state and calls refresh(), which compares the identity and size of the
 * log and its ".1" sibling with what it saw last. If the log has merely grown, the bytes past
 * mOffset are read; otherwise both files are read again. readLines() parses for both cases, and
 * data() words the stored entries for the view.
 */
#include "qraauditlogmodel.h"

#include <QtCore/QFile>
#include <QtCore/QLocale>

#include <sys/stat.h>

namespace {
// Bounds a foreign file pointed at by mistake: the writer rotates at 1 MiB.
constexpr qint64 MaxRead = 16 * 1024 * 1024;
constexpr int MaxLine = 4 * 1024 * 1024;
} // namespace

QraAuditLogModel::QraAuditLogModel(QObject *parent)
    : QAbstractTableModel(parent)
{ }

// This reset empties the table by itself, because refresh() returns without one when the path is
// empty or neither file exists. With zeroed ids and offset, an existing file looks new to
// refresh() and is read from the start.
void QraAuditLogModel::setFile(const QString &path)
{
    beginResetModel();
    mPath = path;
    mEntries.clear();
    mCurrent = FileId();
    mRotated = FileId();
    mOffset = 0;
    mSkipped = 0;
    endResetModel();
    refresh();
}

// Device and inode stay the same while a file grows and normally differ once another file takes
// its path. A missing path, or one that is not a regular file, gives size 0 and the all-zero id,
// which refresh() takes as absent.
QraAuditLogModel::FileId QraAuditLogModel::fileId(const QString &path, qint64 *size)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *size = 0;
        return FileId();
    }
    *size = st.st_size;
    return FileId {quint64(st.st_dev), quint64(st.st_ino)};
}

bool QraAuditLogModel::refresh()
{
    if (mPath.isEmpty())
        return false;
    const QString rotatedPath = mPath + QStringLiteral(".1");
    qint64 size = 0;
    qint64 rotatedSize = 0;
    const FileId current = fileId(mPath, &size);
    const FileId rotated = fileId(rotatedPath, &rotatedSize);

    // Two absent files match the zeroed ids with size and offset both 0, so polling before the log
    // exists causes no reset.
    if (current == mCurrent && rotated == mRotated && size >= mOffset) {
        if (size == mOffset)
            return false;
        QVector<QraAuditEntry> added;
        readLines(mPath, &mOffset, &added);
        // Blank, rejected or unfinished lines add no rows, though mOffset and mSkipped may have
        // changed.
        if (added.isEmpty())
            return false;
        // With 19990 rows and 25 new ones, drop is 15 and the 15 oldest go.
        const int drop = qMax(0, mEntries.size() + added.size() - MaxRows);
        if (drop > 0) {
            // Rare: a reset is simpler than moving every row.
            beginResetModel();
            mEntries += added;
            mEntries.remove(0, drop);
            endResetModel();
            return true;
        }
        // Both bounds are inclusive: 3 entries added to 10 rows announce rows 10 to 12.
        beginInsertRows(QModelIndex(), mEntries.size(), mEntries.size() + added.size() - 1);
        mEntries += added;
        endInsertRows();
        return true;
    }

    // First read, or the file was rotated, replaced or cut: start over.
    QVector<QraAuditEntry> entries;
    mSkipped = 0;
    qint64 rotatedOffset = 0;
    if (rotated.inode)
        readLines(rotatedPath, &rotatedOffset, &entries);
    // If the file can't be opened, mOffset stays 0 while its id is stored below, so the next
    // refresh() tries it again as appended data.
    mOffset = 0;
    if (current.inode)
        readLines(mPath, &mOffset, &entries);
    if (entries.size() > MaxRows)
        entries.remove(0, entries.size() - MaxRows);
    mCurrent = current;
    mRotated = rotated;
    beginResetModel();
    mEntries = entries;
    endResetModel();
    return true;
}

void QraAuditLogModel::readLines(const QString &path, qint64 *offset, QVector<QraAuditEntry> *into)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const qint64 size = file.size();
    if (size - *offset > MaxRead) {
        // Only the newest part: skip to the first line start in it.
        *offset = size - MaxRead;
        ++mSkipped;
    }
    if (!file.seek(*offset))
        return;
    const QByteArray data = file.read(size - *offset);
    // With offset 100 and data "a\nb\npar", end is 3, the offset becomes 104 and "par" is read
    // again once its line is complete.
    const int end = data.lastIndexOf('\n');
    if (end < 0)
        return; // a line being written: next time
    int start = 0;
    while (start <= end) {
        const int newline = data.indexOf('\n', start);
        const QByteArray line = data.mid(start, newline - start);
        start = newline + 1;
        if (line.trimmed().isEmpty())
            continue;
        QraAuditEntry entry;
        if (line.size() <= MaxLine && QraAuditEntry::parse(line, &entry))
            into->append(entry);
        else
            ++mSkipped;
    }
    *offset += end + 1;
}

int QraAuditLogModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : mEntries.size();
}

int QraAuditLogModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

// Sink and spool codes without wording here are shown as stored, so an unfamiliar code still
// reaches the user.
QVariant QraAuditLogModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= mEntries.size())
        return QVariant();
    const QraAuditEntry &e = mEntries.at(index.row());
    if (role == Qt::ToolTipRole && index.column() == HostColumn)
        return e.endpoint;
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)
        return QVariant();
    switch (index.column()) {
    case TimeColumn:
        return e.time.isValid()
            ? e.time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
            : e.timeText;
    case SinkColumn:
        if (e.sink == QLatin1String("ua"))
            return tr("Universal Analytics");
        if (e.sink == QLatin1String("ga4"))
            return tr("Google Analytics 4");
        if (e.sink == QLatin1String("bigdata"))
            return tr("Maker's service");
        return e.sink;
    case HostColumn:
        return e.host();
    case OutcomeColumn:
        if (e.succeeded())
            return tr("sent (%1)").arg(e.outcome);
        return e.replay ? tr("%1 (replay)").arg(e.outcome) : e.outcome;
    case SpoolColumn:
        if (e.spool == QLatin1String("spooled"))
            return tr("kept for later");
        if (e.spool == QLatin1String("dropped-full"))
            return tr("dropped: spool full");
        if (e.spool == QLatin1String("expired"))
            return tr("dropped: too old");
        // The spool code is empty here, so without this case a delivered replay would leave the
        // cell blank.
        if (e.spool.isEmpty() && e.replay && e.succeeded())
            return tr("sent from the spool");
        return e.spool;
    }
    return QVariant();
}

QVariant QraAuditLogModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case TimeColumn:
        return tr("Time");
    case SinkColumn:
        return tr("Sent to");
    case HostColumn:
        return tr("Host");
    case OutcomeColumn:
        return tr("Outcome");
    case SpoolColumn:
        return tr("Spool");
    }
    return QVariant();
}
