/*
 * Parses switch words into three outcomes, so that unclear environment settings leave reporting
 * alone.
 */
#include "qraenvironment.h"

std::optional<bool> qraSwitchValue(const QByteArray &value)
{
    const QByteArray word = value.trimmed().toLower();
    if (word == "1" || word == "true" || word == "yes" || word == "on")
        return true;
    if (word == "0" || word == "false" || word == "no" || word == "off")
        return false;
    return std::nullopt;
}

bool qraEnvironmentForbidsReporting()
{
    // An unset or unrecognised variable gives nullopt, which equals neither true nor false, so it
    // forbids nothing.
    return qraSwitchValue(qgetenv("DO_NOT_TRACK")) == true
        || qraSwitchValue(qgetenv("QRA_REPORTING")) == false;
}
