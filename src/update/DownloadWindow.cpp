#include "update/DownloadWindow.h"

#include "service/Interruption.h"
#include "service/ParallelDownloads.h"
#include "update/Crc32.h"
#include "update/DiskSpace.h"
#include "update/FileActivation.h"
#include "update/RetryPolicy.h"
#include "update/Sha256.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

// As the resume record's threshold: below it a lost part costs less than a record of it.
constexpr qint64 aloneThreshold = 1048576;

struct Slot
{
    enum class State { Waiting, Running, Pausing, Complete, Failed };
    State state = State::Waiting;
    int id = -1; // of the running download
    int retries = 0;
    bool touched = false; // a part file of ours may be on disk
    bool continued = false; // bytes of an earlier attempt were kept
    bool interrupted = false;
    qint64 inFile = 0; // bytes in the part file that the checksums cover
    qint64 received = 0; // as the progress last said
    Crc32 crc;
    std::unique_ptr<Sha256> sha;
    QByteArray finalSha;
    Clock::time_point retryAt;
    QString createdFolder; // the highest folder on the part's way that was not there before it
    QString stage;
    QString message;
    QString detail;
};

// The highest folder of path's way that does not exist yet; empty when all do.
QString firstMissingFolder(const QString &filePath)
{
    QString missing;
    QString current = QFileInfo(filePath).absolutePath();
    while (!QFileInfo::exists(current)) {
        missing = current;
        const QString parent = QFileInfo(current).absolutePath();
        if (parent == current)
            break;
        current = parent;
    }
    return missing;
}

// The folders a part fetched ahead created go with it, from the part's folder up to the first that
// was there before; any that holds something else stays.
void removeCreatedFolders(const QString &partPath, const QString &createdFolder)
{
    if (createdFolder.isEmpty())
        return;
    QString current = QFileInfo(partPath).absolutePath();
    while (current.startsWith(createdFolder) && QDir().rmdir(current)) {
        if (current == createdFolder)
            break;
        current = QFileInfo(current).absolutePath();
    }
}

} // namespace

struct DownloadWindow::Private
{
    const QList<DownloadEntry> &entries;
    const QVector<bool> &inPlace;
    const QString baseUrl;
    const QString dataFolder;
    QStringList folded; // each entry's path, case-folded, for conflicts between entries
    std::vector<Slot> states;
    QHash<int, int> slotOfDownload;
    ParallelDownloads downloads;
    int head = 0;
    bool roomForAll = false; // the free space takes every part even if no old file made way
    QSet<QString> plainFolders;
    std::function<void(qint64)> headProgress;
    qint64 headReported = 0;

    Private(const QList<DownloadEntry> &queueEntries, const QVector<bool> &skipped, const QString &base,
        const QString &folder)
        : entries(queueEntries)
        , inPlace(skipped)
        , baseUrl(base)
        , dataFolder(folder)
        , states(std::size_t(queueEntries.size()))
    {
        qint64 all = 0;
        for (int i = 0; i < queueEntries.size(); ++i) {
            folded.append(queueEntries.at(i).path.toCaseFolded());
            if (!skipped.at(i))
                all += queueEntries.at(i).size;
        }
        const qint64 free = freeBytesAt(folder);
        roomForAll = free < 0 || free - all >= parallelTransfers * aloneThreshold;
    }

    void fill();
    bool mayStartAhead(int index);
    void begin(int index);
    void transfer(int index);
    void take(const ParallelDownloads::Ended &ended);
    void restartDue();
    void reportHead(qint64 received);
    void setFailure(Slot &slot, const QString &stage, const QString &message, const QString &detail);
    void failDownload(int index);
};

void DownloadWindow::Private::reportHead(qint64 received)
{
    if (received <= headReported)
        return;
    headReported = received;
    if (headProgress)
        headProgress(received);
}

void DownloadWindow::Private::setFailure(
    Slot &slot, const QString &stage, const QString &message, const QString &detail)
{
    slot.state = Slot::State::Failed;
    slot.stage = stage;
    slot.message = message;
    slot.detail = detail;
}

void DownloadWindow::Private::failDownload(int index)
{
    setFailure(states[std::size_t(index)], QStringLiteral("download"),
        QStringLiteral("Falha ao baixar o arquivo da atualização."), downloadAddressOf(entries.at(index), baseUrl));
}

// Starts what may start, in queue order from the entry whose turn it is: never past an entry that
// failed (the run ends there), an entry that goes alone, or one that must wait for its turn.
void DownloadWindow::Private::fill()
{
    const int end = std::min<int>(entries.size(), head + parallelTransfers);
    for (int index = head; index < end; ++index) {
        if (inPlace.at(index))
            continue;
        const Slot &slot = states[std::size_t(index)];
        if (slot.state == Slot::State::Failed || (index > head && DownloadWindow::goesAlone(entries.at(index))))
            return;
        if (slot.state != Slot::State::Waiting)
            continue;
        if (index > head && !mayStartAhead(index))
            return;
        begin(index);
        if (states[std::size_t(index)].state == Slot::State::Failed)
            return;
    }
}

// Ahead of its turn an entry starts only where that changes nothing the earlier ones could meet: no
// earlier entry of the window shares its name (in any case) or a folder of its way, its place needs
// no tidying, and its part fits beside what the running transfers still have to write (so a tight
// disk fetches one file at a time, as before, rather than failing).
bool DownloadWindow::Private::mayStartAhead(int index)
{
    const QString &path = folded.at(index);
    for (int earlier = head; earlier < index; ++earlier) {
        const QString &other = folded.at(earlier);
        if (other == path || path.startsWith(other + QLatin1Char('/')) || other.startsWith(path + QLatin1Char('/')))
            return false;
    }
    if (!entryPlaceIsTidy(entries.at(index), &plainFolders))
        return false;
    if (roomForAll)
        return true;
    const qint64 free = freeBytesAt(dataFolder);
    if (free < 0)
        return true;
    qint64 needed = entries.at(index).size;
    for (int other = head; other < index; ++other) {
        const Slot &slot = states[std::size_t(other)];
        if (slot.state == Slot::State::Running || slot.state == Slot::State::Pausing)
            needed += std::max<qint64>(0, entries.at(other).size - slot.inFile);
    }
    return needed <= free;
}

// The first start of an entry. A complete part an earlier, stopped run left is used when it passes
// the checks; any other part goes, since small files keep no record to continue by.
void DownloadWindow::Private::begin(int index)
{
    const DownloadEntry &entry = entries.at(index);
    Slot &slot = states[std::size_t(index)];
    QString stage;
    QString message;
    QString detail;
    const bool ready = index == head ? prepareEntryPlace(entry, baseUrl, stage, message, detail)
                                     : checkEntryAddress(entry, baseUrl, stage, message, detail);
    if (!ready) {
        setFailure(slot, stage, message, detail);
        return;
    }
    const QString partPath = partPathOf(entry);
    slot.createdFolder = index == head ? QString() : firstMissingFolder(partPath);
    slot.touched = true;
    if (!entry.sha256.isEmpty())
        slot.sha = std::make_unique<Sha256>();

    const QFileInfo part(partPath);
    if (part.isFile() && !part.isSymLink() && part.size() == entry.size) {
        Sha256 sha;
        const std::optional<quint32> crc = computeFileCrc32(partPath, slot.sha ? &sha : nullptr);
        if (crc) {
            const QByteArray digest = slot.sha ? sha.result() : QByteArray();
            if (judgeDownloadedPart(entry, *crc, digest, stage, message, detail)) {
                slot.state = Slot::State::Complete;
                slot.continued = true;
                slot.inFile = entry.size;
                slot.received = entry.size;
                return;
            }
        } else if (interruptionRequested()) {
            slot.interrupted = true;
            failDownload(index);
            return;
        }
    }
    if (part.isFile() || part.isSymLink())
        QFile::remove(partPath);
    slot.inFile = 0;
    slot.crc = Crc32();
    transfer(index);
}

// One request for the entry, continuing what its part already holds after a network failure.
void DownloadWindow::Private::transfer(int index)
{
    const DownloadEntry &entry = entries.at(index);
    Slot &slot = states[std::size_t(index)];
    slot.state = Slot::State::Running;
    const auto onProgress = [this, index](qint64 received, qint64) {
        states[std::size_t(index)].received = received;
        if (index == head)
            reportHead(received);
    };
    const auto onChunk = [this, index](const char *data, qint64 size) {
        Slot &target = states[std::size_t(index)];
        target.crc.add(data, size);
        if (target.sha)
            target.sha->add(data, size);
        target.inFile += size;
    };
    const auto onAnswer = [this, index](qint64, qint64 kept) {
        if (kept == 0) {
            // Started over: nothing of the file before counts any more.
            Slot &target = states[std::size_t(index)];
            target.crc = Crc32();
            if (target.sha)
                target.sha->result();
            target.inFile = 0;
            target.continued = false;
        }
        return true;
    };
    slot.id = downloads.start(
        downloadAddressOf(entry, baseUrl), partPathOf(entry), slot.inFile, entry.size, onProgress, onChunk, onAnswer);
    slotOfDownload.insert(slot.id, index);
}

void DownloadWindow::Private::take(const ParallelDownloads::Ended &ended)
{
    const int index = slotOfDownload.take(ended.id);
    const DownloadEntry &entry = entries.at(index);
    Slot &slot = states[std::size_t(index)];
    const ContinuedDownload &outcome = ended.outcome;
    slot.id = -1;
    if (outcome.ok) {
        slot.continued = slot.continued || outcome.keptBytes > 0;
        QString stage;
        QString message;
        QString detail;
        const QByteArray digest = slot.sha ? slot.sha->result() : QByteArray();
        if (judgeDownloadedPart(entry, slot.crc.value(), digest, stage, message, detail)) {
            slot.state = Slot::State::Complete;
            return;
        }
        QFile::remove(partPathOf(entry));
        if (!slot.continued) {
            setFailure(slot, stage, message, detail);
            return;
        }
        // A continuation is judged by the whole file: one that fails costs one more fetch from byte 0.
        slot.retries = 0;
        slot.inFile = 0;
        slot.crc = Crc32();
        slot.continued = false;
        transfer(index);
        return;
    }
    if (outcome.interrupted && outcome.sizeSeen < 0) {
        slot.interrupted = true;
        failDownload(index);
        return;
    }
    if (outcome.networkFailure && slot.retries < transferRetries) {
        ++slot.retries;
        slot.state = Slot::State::Pausing;
        slot.retryAt = Clock::now() + std::chrono::milliseconds(retryPauseMs(slot.retries));
        // The next try continues what this one wrote and checksummed, and nothing beyond.
        if (!QFileInfo(partPathOf(entry)).isFile())
            slot.inFile = 0;
        return;
    }
    QFile::remove(partPathOf(entry));
    if (outcome.sizeSeen >= 0) {
        setFailure(slot, QStringLiteral("validacao_tamanho"),
            QStringLiteral("Arquivo baixado possui tamanho diferente do publicado."),
            QStringLiteral("esperado=%1 recebido=%2")
                .arg(QString::number(entry.size), QString::number(outcome.sizeSeen)));
    } else {
        failDownload(index);
    }
}

void DownloadWindow::Private::restartDue()
{
    const Clock::time_point now = Clock::now();
    for (std::size_t index = 0; index < states.size(); ++index) {
        Slot &slot = states[index];
        if (slot.state != Slot::State::Pausing)
            continue;
        if (interruptionRequested()) {
            slot.interrupted = true;
            failDownload(int(index));
        } else if (slot.retryAt <= now) {
            transfer(int(index));
        }
    }
}

DownloadWindow::DownloadWindow(const QList<DownloadEntry> &entries, const QVector<bool> &inPlace,
    const QString &baseUrl, const QString &dataFolder)
    : d(std::make_unique<Private>(entries, inPlace, baseUrl, dataFolder))
{ }

DownloadWindow::~DownloadWindow()
{
    abandon();
}

bool DownloadWindow::goesAlone(const DownloadEntry &entry)
{
    return entry.size >= aloneThreshold;
}

bool DownloadWindow::fetch(
    int index, const std::function<void(qint64 received)> &progress, QString &stage, QString &message, QString &detail)
{
    // Everything before this entry is done with: its part is in place or was never needed.
    for (int earlier = d->head; earlier < index; ++earlier)
        d->states[std::size_t(earlier)].touched = false;
    d->head = index;
    d->headProgress = progress;
    d->headReported = 0;
    Slot &slot = d->states[std::size_t(index)];
    for (;;) {
        d->fill();
        // One look at the transfers even when this entry is already here, so that the connections
        // that finished get their next request without waiting for an entry that is not.
        if (d->downloads.running() > 0) {
            const QList<ParallelDownloads::Ended> ended = d->downloads.wait(0);
            for (const ParallelDownloads::Ended &one : ended)
                d->take(one);
        }
        d->reportHead(slot.received);
        if (slot.state == Slot::State::Complete) {
            d->reportHead(d->entries.at(index).size);
            return true;
        }
        if (slot.state == Slot::State::Failed) {
            stage = slot.stage;
            message = slot.message;
            detail = slot.detail;
            return false;
        }
        long long timeoutMs = -1; // until the nearest retry is due
        const Clock::time_point now = Clock::now();
        for (const Slot &other : d->states) {
            if (other.state != Slot::State::Pausing)
                continue;
            const long long left
                = std::max<long long>(
                      0, std::chrono::duration_cast<std::chrono::milliseconds>(other.retryAt - now).count())
                + 1;
            timeoutMs = timeoutMs < 0 ? left : std::min(timeoutMs, left);
        }
        if (d->downloads.running() == 0 && timeoutMs < 0) {
            // Nothing runs and nothing will: cannot happen while this entry waits, but never spin.
            d->failDownload(index);
            continue;
        }
        const QList<ParallelDownloads::Ended> ended = d->downloads.wait(int(timeoutMs));
        for (const ParallelDownloads::Ended &one : ended)
            d->take(one);
        d->restartDue();
    }
}

void DownloadWindow::abandon()
{
    for (std::size_t index = std::size_t(d->head); index < d->states.size(); ++index) {
        Slot &slot = d->states[index];
        if (slot.state == Slot::State::Running) {
            d->downloads.stop(slot.id);
            d->slotOfDownload.remove(slot.id);
            slot.id = -1;
        }
        if (!slot.touched)
            continue;
        slot.touched = false;
        const QString partPath = partPathOf(d->entries.at(int(index)));
        if (int(index) == d->head && slot.interrupted)
            continue;
        if (slot.state != Slot::State::Waiting) {
            QFile::remove(partPath);
            removeCreatedFolders(partPath, slot.createdFolder);
        }
        slot.state = Slot::State::Failed;
    }
}
