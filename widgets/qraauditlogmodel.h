// The audit log's entries as a table, following the file: refresh() reads
// what was appended since, and starts over when the file was rotated (the
// rotated "<file>.1" comes first then).
#ifndef QRAAUDITLOGMODEL_H
#define QRAAUDITLOGMODEL_H

#include "qraauditentry.h"

#include <QtCore/QAbstractTableModel>
#include <QtCore/QVector>

class QraAuditLogModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { TimeColumn, SinkColumn, HostColumn, OutcomeColumn, SpoolColumn, ColumnCount };

    explicit QraAuditLogModel(QObject *parent = nullptr);

    // Empty: no file, no rows.
    void setFile(const QString &path);
    QString file() const { return mPath; }
    // Reads what is new; true when rows changed.
    bool refresh();

    const QraAuditEntry &entry(int row) const { return mEntries.at(row); }
    // Lines that were not audit entries, so far.
    int skippedLines() const { return mSkipped; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // The oldest rows go beyond this; two files of 1 MiB hold far fewer.
    static constexpr int MaxRows = 20000;

private:
    struct FileId
    {
        quint64 device = 0;
        quint64 inode = 0;
        bool operator==(const FileId &other) const
        {
            return device == other.device && inode == other.inode;
        }
    };
    static FileId fileId(const QString &path, qint64 *size);
    // Complete lines from offset on; the offset moves past the last '\n'.
    void readLines(const QString &path, qint64 *offset, QVector<QraAuditEntry> *into);

    QString mPath;
    QVector<QraAuditEntry> mEntries;
    FileId mCurrent;
    FileId mRotated;
    qint64 mOffset = 0;
    int mSkipped = 0;
};

#endif // QRAAUDITLOGMODEL_H
