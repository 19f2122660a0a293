#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

// Everything an update run told the outside, one text per event in the order it happened, whatever
// thread reports it: "progress 10", "status …", "files 1/3", "mb …", "image …", "finished true ".
// It records the engine's four callables (hand out progress(), files(), megabytes(), status()) or
// a worker's six signals (record()).
class EventRecorder
{
public:
    void add(const QString &event);

    std::function<void(int)> progress();
    std::function<void(const QString &)> files();
    std::function<void(const QString &)> megabytes();
    std::function<void(const QString &)> status();

    // Direct connections, so the events keep the emitting thread's order. Template so the kit does
    // not link the engine.
    template<class Worker> void record(Worker *worker)
    {
        const auto text = [this](const QString &kind) {
            return [this, kind](const QString &value) { add(kind + QLatin1Char(' ') + value); };
        };
        QObject::connect(worker, &Worker::progressChanged, worker, progress(), Qt::DirectConnection);
        QObject::connect(worker, &Worker::statusChanged, worker, text(QStringLiteral("status")), Qt::DirectConnection);
        QObject::connect(worker, &Worker::filesChanged, worker, text(QStringLiteral("files")), Qt::DirectConnection);
        QObject::connect(worker, &Worker::mbChanged, worker, text(QStringLiteral("mb")), Qt::DirectConnection);
        QObject::connect(worker, &Worker::imageChanged, worker, text(QStringLiteral("image")), Qt::DirectConnection);
        QObject::connect(
            worker, &Worker::finished, worker,
            [this](bool success, const QString &error) { add(finishedEvent(success, error)); }, Qt::DirectConnection);
    }

    static QString finishedEvent(bool success, const QString &error);

    QStringList events() const;
    void clear();

    // Only the events whose kind is listed, in order.
    QStringList only(const QStringList &kinds) const;

    // Without the megabyte texts and the per-chunk progress values, which depend on chunk sizes:
    // only the first progress value (the start of changes) and 100 stay.
    QStringList milestones() const;

    QList<int> progressValues() const;

    // Called on the emitting thread, under the recorder's lock.
    void onEvent(std::function<void(const QString &)> callback);

private:
    mutable QMutex m_mutex;
    QStringList m_events;
    std::function<void(const QString &)> m_onEvent;
};
