/*
 * Registers the complete QraBag type and returns its meta-type id.
 */
#include "qrabagmetatype_p.h"

#include "qrabag.h"

int qraRegisterBagMetaType()
{
    return qRegisterMetaType<QraBag>("QraBag");
}
