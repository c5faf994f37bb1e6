/*
 * Turns one record and its context into a single compact JSON object: a nested actions object says
 * what happened, the outer one in which product, on which device and for which account. Both are
 * filled key by key, and QJsonObject keeps its keys sorted, so the order of the insert calls does
 * not show in the bytes. Optional fields of the nested object become null when they hold nothing,
 * whereas email and phone become empty strings.
 */
#include "qrakelvarodocumentqt.h"

#include "qrabag.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

namespace {
// A null QString counts as empty too, so both give JSON null.
QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

// Flags travel as the numbers 1 and 0, never as JSON booleans.
int flag(bool value)
{
    return value ? 1 : 0;
}
} // namespace

QByteArray qraKelvaroDocumentQt(const QraKelvaroContext &context, const QraBag &record)
{
    QJsonObject actions;
    actions.insert(QLatin1String("event_type"), record.eventType);
    actions.insert(QLatin1String("event_category"), record.category);
    actions.insert(QLatin1String("event_action"), record.action);
    actions.insert(QLatin1String("key_point"), textOrNull(record.keyPoint));
    actions.insert(QLatin1String("core_func_name"), textOrNull(record.coreFuncName));
    actions.insert(QLatin1String("func_step"),
                   record.funcStep == 0 ? QJsonValue(QJsonValue::Null)
                                        : QJsonValue(record.funcStep));
    // Labels are numbered from 1 in list order: a and b become event_label1 and event_label2, and
    // an empty list adds no key.
    int n = 1;
    for (const QString &label : record.labels)
        actions.insert(QLatin1String("event_label") + QString::number(n++), label);

    const bool hasAccount = !record.account.isEmpty();
    // One account field feeds two keys: with an at sign it goes to email, otherwise to phone. The
    // key not chosen stays an empty string, as do both for an empty account.
    const bool isEmail = hasAccount && record.account.contains(QLatin1Char('@'));

    QJsonObject document;
    document.insert(QLatin1String("is_new"), flag(context.isNew));
    document.insert(QLatin1String("brand"), context.brand);
    document.insert(QLatin1String("model"), context.model);
    document.insert(QLatin1String("product"), record.productName);
    document.insert(QLatin1String("product_version"), record.productVersion);
    document.insert(QLatin1String("email"), isEmail ? record.account : QString());
    document.insert(QLatin1String("phone"), hasAccount && !isEmail ? record.account : QString());
    document.insert(QLatin1String("pid"), record.pid);
    document.insert(QLatin1String("is_vip"), flag(record.isVip));
    document.insert(QLatin1String("is_login"), flag(record.isLogin));
    document.insert(QLatin1String("source_type"), QLatin1String("product"));
    document.insert(QLatin1String("cross_end_id"), context.trackId);
    document.insert(QLatin1String("actions"), actions);
    if (context.withEntry) {
        // An entry without a name leaves the key out instead of writing null.
        const QString entry = qraEntryName(context.entry);
        if (!entry.isEmpty())
            document.insert(QLatin1String("entry"), entry);
    }
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}
