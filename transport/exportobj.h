// The transport boundary: a shared library that exports these two functions
// and hands out an object with these three operations. Any library that keeps
// this boundary can stand in for ours.
//
// Every text is a NUL-terminated UTF-8 string, never null, valid for the call
// only. Every operation blocks until the outcome is known and answers 0 for
// "sent" and anything else for failure.
#ifndef EXPORTOBJ_H
#define EXPORTOBJ_H

#if defined(_WIN32)
#define BREVANT_EXPORT __declspec(dllexport)
#else
#define BREVANT_EXPORT __attribute__((visibility("default")))
#endif

class ExportObj
{
public:
    virtual int sendUaHit(const char *trackId, const char *productName, const char *productVersion,
                          const char *category, const char *action, const char *label,
                          const char *dimension)
        = 0;
    virtual int sendBigData(const char *json) = 0;
    virtual int sendGa4Hit(const char *query) = 0;

protected:
    // Objects are released through DestroyExportObj only.
    ~ExportObj() = default;
};

extern "C" {
BREVANT_EXPORT ExportObj *CreateExportObj();
// Answers 0 when an object was released, non-zero for a null pointer.
BREVANT_EXPORT int DestroyExportObj(ExportObj *obj);
}

#endif // EXPORTOBJ_H
