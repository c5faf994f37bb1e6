#ifndef QRAAPPLIFETIME_H
#define QRAAPPLIFETIME_H

// Whether the plug-in may still use Qt's application-level machinery: the
// settings store, timers, posted events. Not once the application object is
// going (a post routine says so, before Qt takes the application down), nor
// once the process's exit has begun, when Qt's own globals go in an order
// nobody controls. A host that never deletes the instance has it deleted by
// Qt's clean-up of loaded modules at exit, after both.
namespace QraAppLifetime {

// Cheap enough for every report.
bool usable();

// A use of that machinery. The application's end waits for the uses of other
// threads to finish (at most EndWaitMs), so none is cut through; a Use made
// too late is refused and must not go ahead.
class Use
{
public:
    Use();
    ~Use();
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;

    explicit operator bool() const { return mGranted; }

private:
    bool mGranted = false;
};

constexpr int EndWaitMs = 1000;

// The process's exit has begun: nothing is granted from now on. Runs as an
// exit hook of its own, and first thing in any exit hook that comes before
// it (the workers', registered later), waiting for the uses under way.
void processEnds();

} // namespace QraAppLifetime

#endif // QRAAPPLIFETIME_H
