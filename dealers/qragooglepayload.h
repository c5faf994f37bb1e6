#ifndef QRAGOOGLEPAYLOAD_H
#define QRAGOOGLEPAYLOAD_H

#include <QtCore/QString>
#include <QtCore/QStringList>

struct QraBag;

// The texts of one record's Google Analytics hits. Values go in unencoded on
// purpose: the transport makes them URL-safe.

// The UA label: the labels joined by "_", where an empty label adds no
// separator before it while the joined text is still empty.
QString qraJoinLabels(const QStringList &labels);

// "&ep.zu_label1=a&ep.zu_label2=b…": one numbered parameter per label, empty
// labels included.
QString qraGa4LabelFragment(const QStringList &labels);

// The whole GA4 query of a record, starting with "&tid=".
QString qraGa4Query(const QraBag &record);

#endif // QRAGOOGLEPAYLOAD_H
