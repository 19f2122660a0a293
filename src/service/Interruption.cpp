#include "service/Interruption.h"

#include <QThread>

bool interruptionRequested()
{
    // The main thread's QThread never has interruption requested, so this is safe to call anywhere.
    const QThread *thread = QThread::currentThread();
    return thread && thread->isInterruptionRequested();
}
