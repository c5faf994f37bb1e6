// The big-data document of a record. The flags byte gives isLogin, isVip,
// isNew, whether the launch kind is reported, whether the texts are raw
// UTF-16 code units (0x10: lone surrogates, noncharacters and NULs) and the
// kind itself (-2 to 5); then brand, model and track id, then the record.
// The document must be byte for byte what Qt's JSON classes write for it,
// and (for UTF-8 texts) parse back with its fixed keys and the record's
// texts unchanged.
#include "qrafuzz.h"
#include "qrafuzzbag_p.h"
#include "qrakelvarodocumentqt.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace {
bool isFlag(const QJsonValue &value, bool expected)
{
    return value.isDouble() && value.toDouble() == (expected ? 1 : 0);
}

// An empty text has to be written as null, not as "". An absent key fails as well, since Undefined
// is not null.
bool isTextOrNull(const QJsonValue &value, const QString &text)
{
    return text.isEmpty() ? value.isNull() : value.toString() == text;
}
} // namespace

int qraFuzzKelvaroDocument(const uint8_t *data, size_t size)
{
    QraFuzzInput input(data, size);
    const uint8_t flags = input.flags();
    input.setUtf16(flags & 0x10);
    QraKelvaroContext context;
    context.isNew = flags & 0x04;
    context.withEntry = flags & 0x08;
    context.entry = (flags >> 5) - 2;
    context.brand = input.text();
    context.model = input.text();
    context.trackId = input.text();
    const QraBag bag = qraFuzzBag(input, flags);

    const QByteArray json = qraKelvaroDocument(context, bag);
    QRA_FUZZ_CHECK(json == qraKelvaroDocumentQt(context, bag));
    // Qt's reader drops a U+FEFF at the start of a text, which raw code
    // units may hold: those are checked against Qt's writer only.
    if (flags & 0x10)
        return 0;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    QRA_FUZZ_CHECK(error.error == QJsonParseError::NoError);
    QRA_FUZZ_CHECK(document.isObject());
    QRA_FUZZ_CHECK(!json.contains('\n'));

    const QJsonObject top = document.object();
    const bool withEntry = context.withEntry && context.entry >= 0 && context.entry <= 2;
    QRA_FUZZ_CHECK(top.size() == (withEntry ? 14 : 13));
    QRA_FUZZ_CHECK(isFlag(top.value(QLatin1String("is_new")), context.isNew));
    QRA_FUZZ_CHECK(isFlag(top.value(QLatin1String("is_vip")), bag.isVip));
    QRA_FUZZ_CHECK(isFlag(top.value(QLatin1String("is_login")), bag.isLogin));
    QRA_FUZZ_CHECK(top.value(QLatin1String("brand")).toString() == context.brand);
    QRA_FUZZ_CHECK(top.value(QLatin1String("model")).toString() == context.model);
    QRA_FUZZ_CHECK(top.value(QLatin1String("cross_end_id")).toString() == context.trackId);
    QRA_FUZZ_CHECK(top.value(QLatin1String("product")).toString() == bag.productName);
    QRA_FUZZ_CHECK(top.value(QLatin1String("product_version")).toString() == bag.productVersion);
    QRA_FUZZ_CHECK(top.value(QLatin1String("pid")).toString() == bag.pid);
    QRA_FUZZ_CHECK(top.value(QLatin1String("source_type")).toString() == QLatin1String("product"));
    const QString email = top.value(QLatin1String("email")).toString();
    const QString phone = top.value(QLatin1String("phone")).toString();
    QRA_FUZZ_CHECK(email.isEmpty() || phone.isEmpty());
    QRA_FUZZ_CHECK(QString(email + phone) == bag.account);
    if (withEntry)
        QRA_FUZZ_CHECK(top.value(QLatin1String("entry")).toString() == qraEntryName(context.entry));

    const QJsonObject actions = top.value(QLatin1String("actions")).toObject();
    QRA_FUZZ_CHECK(actions.size() == 6 + bag.labels.size());
    QRA_FUZZ_CHECK(actions.value(QLatin1String("event_type")).toString() == bag.eventType);
    QRA_FUZZ_CHECK(actions.value(QLatin1String("event_category")).toString() == bag.category);
    QRA_FUZZ_CHECK(actions.value(QLatin1String("event_action")).toString() == bag.action);
    QRA_FUZZ_CHECK(isTextOrNull(actions.value(QLatin1String("key_point")), bag.keyPoint));
    QRA_FUZZ_CHECK(isTextOrNull(actions.value(QLatin1String("core_func_name")), bag.coreFuncName));
    const QJsonValue step = actions.value(QLatin1String("func_step"));
    QRA_FUZZ_CHECK(bag.funcStep == 0 ? step.isNull() : step.toInt() == bag.funcStep);
    for (int i = 0; i < bag.labels.size(); ++i) {
        const QString key = QLatin1String("event_label") + QString::number(i + 1);
        QRA_FUZZ_CHECK(actions.value(key).toString() == bag.labels.at(i));
    }
    return 0;
}
