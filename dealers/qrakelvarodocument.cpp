#include "qrakelvarodocument.h"

#include "qrabag.h"
#include "qrajsonwriter_p.h"

// The document is written straight into its compact text, in the order in
// which Qt's JSON writer puts the keys (sorted) and with its escapes, so that
// it is byte for byte what QJsonDocument::toJson(Compact) gives, without
// building a JSON object first.

namespace {
// The bytes of the document apart from its texts, and a little more.
constexpr qint64 FixedSize = 360;
// "event_labelN":"", per label.
constexpr qint64 LabelKeySize = 26;

// A text, or JSON null for an empty one.
void textOrNull(QraJsonWriter &out, const QString &value)
{
    if (value.isEmpty())
        out.put("null");
    else
        out.string(value);
}

// Flags travel as the numbers 1 and 0, never as JSON booleans.
void flag(QraJsonWriter &out, bool value)
{
    out.put(value ? '1' : '0');
}
} // namespace

QString qraEntryName(int entry)
{
    switch (entry) {
    case 0:
        return QStringLiteral("icon");
    case 1:
        return QStringLiteral("install");
    case 2:
        return QStringLiteral("update");
    default:
        return QString();
    }
}

QByteArray qraKelvaroDocument(const QraKelvaroContext &context, const QraBag &record)
{
    const bool hasAccount = !record.account.isEmpty();
    const bool isEmail = hasAccount && record.account.contains(QLatin1Char('@'));
    const QString entry = context.withEntry ? qraEntryName(context.entry) : QString();

    // One allocation for the usual document: three bytes per UTF-16 unit
    // covers every text without escapes.
    qint64 textUnits = qint64(record.eventType.size()) + record.category.size()
        + record.action.size() + record.keyPoint.size() + record.coreFuncName.size()
        + context.brand.size() + context.model.size() + context.trackId.size()
        + record.account.size() + record.pid.size() + record.productName.size()
        + record.productVersion.size();
    for (const QString &label : record.labels)
        textUnits += label.size();
    QraJsonWriter out(FixedSize + LabelKeySize * record.labels.size() + 3 * textUnits);

    // Within each object the keys go in ascending order, as Qt keeps them.
    out.put("{\"actions\":{\"core_func_name\":");
    textOrNull(out, record.coreFuncName);
    out.put(",\"event_action\":");
    out.string(record.action);
    out.put(",\"event_category\":");
    out.string(record.category);
    // event_label1, event_label10, event_label11, …, event_label2: the label
    // numbers in the order of their decimal texts.
    const qint64 labelCount = record.labels.size();
    qint64 n = 1;
    for (qint64 written = 0; written < labelCount; ++written) {
        out.put(",\"event_label");
        out.integer(n);
        out.put("\":");
        out.string(record.labels.at(int(n - 1)));
        if (n * 10 <= labelCount) {
            n *= 10;
        } else {
            if (n >= labelCount)
                n /= 10;
            ++n;
            while (n % 10 == 0)
                n /= 10;
        }
    }
    out.put(",\"event_type\":");
    out.string(record.eventType);
    out.put(",\"func_step\":");
    if (record.funcStep == 0)
        out.put("null");
    else
        out.integer(record.funcStep);
    out.put(",\"key_point\":");
    textOrNull(out, record.keyPoint);
    out.put("},\"brand\":");
    out.string(context.brand);
    out.put(",\"cross_end_id\":");
    out.string(context.trackId);
    out.put(",\"email\":");
    out.string(isEmail ? record.account : QString());
    if (!entry.isEmpty()) {
        out.put(",\"entry\":");
        out.string(entry);
    }
    out.put(",\"is_login\":");
    flag(out, record.isLogin);
    out.put(",\"is_new\":");
    flag(out, context.isNew);
    out.put(",\"is_vip\":");
    flag(out, record.isVip);
    out.put(",\"model\":");
    out.string(context.model);
    out.put(",\"phone\":");
    out.string(hasAccount && !isEmail ? record.account : QString());
    out.put(",\"pid\":");
    out.string(record.pid);
    out.put(",\"product\":");
    out.string(record.productName);
    out.put(",\"product_version\":");
    out.string(record.productVersion);
    out.put(",\"source_type\":\"product\"}");
    return out.take();
}
