#ifndef QRAKELVARODEALER_H
#define QRAKELVARODEALER_H

#include "qradealer.h"

#include <atomic>

// Sends each record to the big-data service as one JSON document, up to
// three attempts per record. The run's first success ends the reporting of
// the launch kind and remembers today as a reported first start.
class QraKelvaroDealer : public Qradealer
{
    Q_OBJECT
public:
    explicit QraKelvaroDealer(QObject *parent = nullptr);

    // Runs in the owner's thread before enableThread(): everything it sets is
    // only read afterwards. Blocks for the device probe, at most 3 s.
    void init(const QString &productName, const QString &productVersion, int entry);

    QString getReportData(bool firstReport, bool sync) const;
    bool isFirstStartToday() const;
    void saveData();

    QString brand() const { return mBrand; }
    QString model() const { return mModel; }
    bool isNew() const { return mIsNew; }

protected:
    void send(bool sync) override;
    // Writes the date that saveData() left to the owner's thread.
    void ownerWork(int lockWaitMs) override;
    bool spoolsOverflow() const override { return true; }

private:
    QByteArray reportDocument(bool firstReport, bool sync) const;
    bool isFirstReport() const;
    QString dateKey() const;
    void writePendingDate(int lockWaitMs);

    QString mProductName;
    QString mProductVersion;
    QString mBrand;
    QString mModel;
    int mEntry = 0;
    bool mIsNew = true;
    bool mFirstReport = true; // guarded by mLock: both channels clear it
    QByteArray mDocument[2]; // each channel's record, as its attempts send it
    // Written under mLock; read without it first, so that the owner's check
    // on every report does not take the lock the worker uses.
    std::atomic<bool> mDatePending {false};
};

#endif // QRAKELVARODEALER_H
