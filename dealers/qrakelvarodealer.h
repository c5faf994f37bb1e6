#ifndef QRAKELVARODEALER_H
#define QRAKELVARODEALER_H

#include "qradealer.h"

#include <QtCore/QDate>

// Sends each record to the big-data service as one JSON document, up to
// three attempts per record. The run's first success ends the reporting of
// the launch kind and remembers its day as a reported first start.
class QraKelvaroDealer : public Qradealer
{
    Q_OBJECT
public:
    explicit QraKelvaroDealer(QObject *parent = nullptr);

    // Runs in the owner's thread before enableThread(): everything it sets is
    // only read afterwards. Blocks for the device probe, at most 3 s.
    void init(const QString &productName, const QString &productVersion, int entry);

    // The channel's document, compact, in the UTF-8 the transport takes (a
    // QString would cost two conversions a record); "entry" only while
    // firstReport.
    QByteArray getReportData(bool firstReport, bool sync) const;
    bool isFirstStartToday() const;
    void saveData();

    QString brand() const { return mBrand; }
    QString model() const { return mModel; }
    bool isNew() const { return mIsNew; }

#ifdef QRA_TEST_HOOKS
    // Stands in for the local calendar's today. Null restores the real one.
    using Today = QDate (*)();
    static void setTodayForTesting(Today today);
#endif

protected:
    void send(bool sync) override;
    // Writes the day that saveData() took.
    bool storeWork(int lockWaitMs) override;
    bool spoolsOverflow() const override
    {
        return true;
    }

private:
    bool isFirstReport() const;
    QString dateKey() const;

    QString mProductName;
    QString mProductVersion;
    QString mBrand;
    QString mModel;
    int mEntry = 0;
    bool mIsNew = true;
    bool mFirstReport = true; // guarded by mLock: both channels clear it
    QByteArray mDocument[2]; // each channel's record, as its attempts send it
    // The day of the run's first success while it is not written yet; under mLock.
    QDate mPendingDate;
};

#endif // QRAKELVARODEALER_H
