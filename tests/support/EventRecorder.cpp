/*
 * Collects event texts in one list under a mutex, fed by the callables and signal connections the
 * recorder hands out, and filters that list afterwards for assertions. Every add appends and then
 * runs the onEvent callback while still holding the lock, so callbacks see events in recorded
 * order. The mutex is not recursive, so a callback must not call add, events or clear.
 */
#include "EventRecorder.h"

#include <QMutexLocker>

void EventRecorder::add(const QString &event)
{
    QMutexLocker lock(&m_mutex);
    m_events.append(event);
    if (m_onEvent)
        m_onEvent(event);
}

std::function<void(int)> EventRecorder::progress()
{
    // Each callable captures this, so the recorder must outlive every callable and connection made
    // from it.
    return [this](int value) { add(QStringLiteral("progress %1").arg(value)); };
}

std::function<void(const QString &)> EventRecorder::files()
{
    return [this](const QString &text) { add(QStringLiteral("files ") + text); };
}

std::function<void(const QString &)> EventRecorder::megabytes()
{
    return [this](const QString &text) { add(QStringLiteral("mb ") + text); };
}

std::function<void(const QString &)> EventRecorder::status()
{
    return [this](const QString &text) { add(QStringLiteral("status ") + text); };
}

QString EventRecorder::finishedEvent(bool success, const QString &error)
{
    // An empty error still leaves the separating space, giving "finished true ".
    return QStringLiteral("finished %1 %2").arg(success ? QStringLiteral("true") : QStringLiteral("false"), error);
}

QStringList EventRecorder::events() const
{
    QMutexLocker lock(&m_mutex);
    return m_events;
}

void EventRecorder::clear()
{
    QMutexLocker lock(&m_mutex);
    m_events.clear();
}

QStringList EventRecorder::only(const QStringList &kinds) const
{
    QStringList picked;
    // The kind is the text before the first space, so "files 1/3" has kind "files". The loop runs
    // over a copy taken by events().
    for (const QString &event : events()) {
        if (kinds.contains(event.section(QLatin1Char(' '), 0, 0)))
            picked.append(event);
    }
    return picked;
}

QStringList EventRecorder::milestones() const
{
    QStringList result;
    bool firstProgress = true;
    for (const QString &event : events()) {
        if (event.startsWith(QLatin1String("mb ")))
            continue;
        if (event.startsWith(QLatin1String("progress "))) {
            // For progress 0, 10, 55, 100 only "progress 0" and "progress 100" stay. A later
            // repeated 100 is also kept.
            const bool keep = firstProgress || event == QLatin1String("progress 100");
            firstProgress = false;
            if (!keep)
                continue;
        }
        result.append(event);
    }
    return result;
}

QList<int> EventRecorder::progressValues() const
{
    QList<int> values;
    for (const QString &event : events()) {
        if (event.startsWith(QLatin1String("progress ")))
            values.append(event.mid(9).toInt());
    }
    return values;
}

void EventRecorder::onEvent(std::function<void(const QString &)> callback)
{
    QMutexLocker lock(&m_mutex);
    // Replaces any earlier callback. An empty function turns the callback off.
    m_onEvent = std::move(callback);
}
