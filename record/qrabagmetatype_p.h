#ifndef QRABAGMETATYPE_P_H
#define QRABAGMETATYPE_P_H

// Makes QraBag known to the meta-type system as "QraBag", which queued
// invocations by name rely on. Registering again is harmless.
int qraRegisterBagMetaType();

#endif // QRABAGMETATYPE_P_H
