#include "qrakelvarodocument.h"

#include "qrabag.h"
#include "qrajsonescape_p.h"

#include <QtCore/QtGlobal>

#include <cstring>
#include <limits>

// The document is written straight into its compact text, in the order in
// which Qt's JSON writer puts the keys (sorted) and with its escapes, so that
// it is byte for byte what QJsonDocument::toJson(Compact) gives, without
// building a JSON object first.

namespace {
// Enough room for the longest thing written without a check: a \uXXXX escape
// or a four-byte UTF-8 sequence, a closing quote, a comma and a number.
constexpr int Margin = 32;

class DocumentWriter
{
public:
    explicit DocumentWriter(qint64 estimate)
    {
        resizeTo(estimate + Margin);
        mCursor = mText.data();
    }

    template<int N> void literal(const char (&text)[N])
    {
        room(N);
        std::memcpy(mCursor, text, N - 1);
        mCursor += N - 1;
    }

    void text(const QString &value);

    // A text, or JSON null for an empty one.
    void textOrNull(const QString &value)
    {
        if (value.isEmpty())
            literal("null");
        else
            text(value);
    }

    void number(qint64 value)
    {
        room(Margin);
        quint64 magnitude = value < 0 ? 0 - quint64(value) : quint64(value);
        if (value < 0)
            *mCursor++ = '-';
        char digits[20];
        int n = 0;
        do {
            digits[n++] = char('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        while (n > 0)
            *mCursor++ = digits[--n];
    }

    // Flags travel as the numbers 1 and 0, never as JSON booleans.
    void flag(bool value)
    {
        room(Margin);
        *mCursor++ = value ? '1' : '0';
    }

    QByteArray finish()
    {
        const int size = int(mCursor - mText.constData());
        mText.resize(size);
        // A text that needed less than the estimate keeps no large slack.
        if (mText.capacity() - size > 4096)
            mText.squeeze();
        return std::move(mText);
    }

private:
    void room(qint64 bytes)
    {
        if (mEnd - mCursor < bytes)
            grow(bytes);
    }

    void grow(qint64 bytes)
    {
        const qint64 used = mCursor - mText.constData();
        resizeTo(qMax(2 * qint64(mText.size()), used + bytes));
        mCursor = mText.data() + used;
    }

    void resizeTo(qint64 size)
    {
        // QByteArray holds at most 2 GiB; past it Qt's writer fails too.
        if (size > std::numeric_limits<int>::max() - 64)
            qBadAlloc();
        mText.resize(int(size));
        mEnd = mText.data() + mText.size();
    }

    QByteArray mText;
    char *mCursor = nullptr;
    const char *mEnd = nullptr;
};

void DocumentWriter::text(const QString &value)
{
    room(Margin);
    *mCursor++ = '"';
    // constData(), not utf16(): the latter may reallocate a raw-data string.
    const ushort *src = reinterpret_cast<const ushort *>(value.constData());
    const ushort *const end = src + value.size();
    while (src != end) {
        if (mEnd - mCursor < Margin)
            grow(Margin + (end - src));
        mCursor = qraJsonEscapeUnit(mCursor, src, end);
    }
    *mCursor++ = '"';
}

// The bytes of the document apart from its texts, and a little more.
constexpr qint64 FixedSize = 360;
// "event_labelN":"", per label.
constexpr qint64 LabelKeySize = 26;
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
    DocumentWriter out(FixedSize + LabelKeySize * record.labels.size() + 3 * textUnits);

    // Within each object the keys go in ascending order, as Qt keeps them.
    out.literal("{\"actions\":{\"core_func_name\":");
    out.textOrNull(record.coreFuncName);
    out.literal(",\"event_action\":");
    out.text(record.action);
    out.literal(",\"event_category\":");
    out.text(record.category);
    // event_label1, event_label10, event_label11, …, event_label2: the label
    // numbers in the order of their decimal texts.
    const qint64 labelCount = record.labels.size();
    qint64 n = 1;
    for (qint64 written = 0; written < labelCount; ++written) {
        out.literal(",\"event_label");
        out.number(n);
        out.literal("\":");
        out.text(record.labels.at(int(n - 1)));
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
    out.literal(",\"event_type\":");
    out.text(record.eventType);
    out.literal(",\"func_step\":");
    if (record.funcStep == 0)
        out.literal("null");
    else
        out.number(record.funcStep);
    out.literal(",\"key_point\":");
    out.textOrNull(record.keyPoint);
    out.literal("},\"brand\":");
    out.text(context.brand);
    out.literal(",\"cross_end_id\":");
    out.text(context.trackId);
    out.literal(",\"email\":");
    out.text(isEmail ? record.account : QString());
    if (!entry.isEmpty()) {
        out.literal(",\"entry\":");
        out.text(entry);
    }
    out.literal(",\"is_login\":");
    out.flag(record.isLogin);
    out.literal(",\"is_new\":");
    out.flag(context.isNew);
    out.literal(",\"is_vip\":");
    out.flag(record.isVip);
    out.literal(",\"model\":");
    out.text(context.model);
    out.literal(",\"phone\":");
    out.text(hasAccount && !isEmail ? record.account : QString());
    out.literal(",\"pid\":");
    out.text(record.pid);
    out.literal(",\"product\":");
    out.text(record.productName);
    out.literal(",\"product_version\":");
    out.text(record.productVersion);
    out.literal(",\"source_type\":\"product\"}");
    return out.finish();
}
