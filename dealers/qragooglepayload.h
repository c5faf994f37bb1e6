#ifndef QRAGOOGLEPAYLOAD_H
#define QRAGOOGLEPAYLOAD_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

struct QraBag;

// The texts of one record's Google Analytics hits. The UA hit's texts are
// separate arguments and go as they are. Every value put into the GA4 query is
// percent-encoded (all but A-Z a-z 0-9 - . _ ~ as %XX), so that an "&", "="
// or "%41" in a host's text arrives as that text; the dimension is a query
// fragment of its own and keeps its "&" and "=".

// The UA label: the labels joined by "_", where an empty label adds no
// separator before it while the joined text is still empty.
QString qraJoinLabels(const QStringList &labels);

// "&ep.zu_label1=a&ep.zu_label2=b…": one numbered parameter per label, empty
// labels included, each label percent-encoded.
QString qraGa4LabelFragment(const QStringList &labels);

// The whole GA4 query of a record, starting with "&tid=".
QString qraGa4Query(const QraBag &record);
// qraGa4Query(record).toUtf8(), built as UTF-8 from the start: what a send
// takes.
QByteArray qraGa4QueryUtf8(const QraBag &record);

#endif // QRAGOOGLEPAYLOAD_H
