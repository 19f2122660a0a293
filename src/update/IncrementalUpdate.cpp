#include "update/IncrementalUpdate.h"

#include "service/DataFolder.h"
#include "service/ErrorReport.h"
#include "service/LauncherLog.h"
#include "update/Crc32.h"
#include "update/DiskSpace.h"
#include "update/DownloadWindow.h"
#include "update/DurableWrites.h"
#include "update/FileActivation.h"
#include "update/LinkSafeRemoval.h"
#include "update/OrderedChecks.h"
#include "update/QueueProtocol.h"
#include "update/Sha256.h"
#include "update/StateFiles.h"
#include "update/UpdateSignature.h"
#include "update/UpdateState.h"
#include "update/UpdateTrust.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <algorithm>
#include <optional>

namespace {

const QString verifyingText = QStringLiteral("Verificando Integridade...");

struct RunCallbacks
{
    ProgressCallback progress;
    TextCallback files;
    TextCallback megabytes;
    TextCallback status;

    void setProgress(int value) const
    {
        if (progress)
            progress(value);
    }
    void setFiles(qint64 done, qint64 total) const
    {
        if (files)
            files(QStringLiteral("%1/%2").arg(done).arg(total));
    }
    void setStatus(const QString &text) const
    {
        if (status)
            status(text);
    }
};

void removeLegacyStateFiles()
{
    for (const QString &path : legacyStateFilePaths())
        QFile::remove(path);
}

// Climbs from the folder of a removed file towards the data folder, removing folders that the
// removal left empty. Hidden entries are not listed, so a folder holding only those is tried too;
// its rmdir then fails and the climb ends one level up.
void pruneEmptyFolders(const QString &dataFolder, const QString &removedPath)
{
    const QString root = QDir(dataFolder).absolutePath();
    QString current = QFileInfo(removedPath).absolutePath();
    while (current.startsWith(root + QLatin1Char('/')) && current != root) {
        QDir folder(current);
        if (!folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Unsorted).isEmpty())
            return;
        const QString emptied = current;
        if (!folder.cdUp())
            return;
        current = folder.absolutePath();
        QDir().rmdir(emptied);
    }
}

// True when every segment of relative, below folder, is listed spelled exactly so. On a
// case-insensitive volume (Windows, exFAT) "client/Data.pak" opens "client/data.pak" too, but the
// listing shows only the spelling the file really has. Inode numbers cannot tell: exFAT through FUSE
// gives two spellings of one name different ones.
// listings, when given, keeps each folder's listing for the next call (the same folders come up
// for every file of a large queue).
bool spelledExactlyOnDisk(
    const QString &folder, const QString &relative, QHash<QString, QSet<QString>> *listings = nullptr)
{
    QString current = folder;
    const QStringList segments = relative.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        const auto list = [&current] {
            const QStringList names = QDir(current).entryList(
                QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
            return QSet<QString>(names.cbegin(), names.cend());
        };
        if (listings) {
            auto cached = listings->find(current);
            if (cached == listings->end())
                cached = listings->insert(current, list());
            if (!cached->contains(segment))
                return false;
        } else if (!list().contains(segment)) {
            return false;
        }
        current += QLatin1Char('/') + segment;
    }
    return true;
}

// The checksums are read only when the size already matches; a signed SHA-256 in the same pass as
// the CRC, so that checking a large client reads it once.
bool isFileFine(const DownloadEntry &entry)
{
    const QFileInfo info(entry.localPath);
    if (!info.exists() || info.size() != entry.size)
        return false;
    if (entry.sha256.isEmpty()) {
        const std::optional<quint32> crc = computeFileCrc32(entry.localPath);
        return crc && crc32Matches(*crc, entry.crc32);
    }
    Sha256 sha;
    const std::optional<quint32> crc = computeFileCrc32(entry.localPath, &sha);
    return crc && crc32Matches(*crc, entry.crc32) && sha256Matches(sha.result(), entry.sha256);
}

// A file found in place may still have an earlier attempt's leftovers beside it.
void keepFileInPlace(const DownloadEntry &entry)
{
    for (const QString &suffix : { QStringLiteral(".update.part"), QStringLiteral(".update.bak") }) {
        const QFileInfo leftover(entry.localPath + suffix);
        if (leftover.isFile() || leftover.isSymLink())
            QFile::remove(leftover.filePath());
    }
}

// One run's working state, and its steps in the order they happen. A step that fails has done its
// log line and report through fail() and returns false; the run then stops where it is, undoing
// nothing.
class IncrementalRun
{
public:
    IncrementalRun(const QString &baseUrl, RunCallbacks callbacks, QString *playerMessage)
        : m_baseUrl(baseUrl)
        , m_callbacks(std::move(callbacks))
        , m_playerMessage(playerMessage)
    { }

    bool run();

private:
    bool queryQueue();
    bool acceptSignedQueue(const QByteArray &body, bool repair);
    bool switchToRepairWhereNeeded();
    bool requestRepair(const QString &failureMessage);
    bool readRevisionAndLists();
    bool parseQueue();
    void selectNeeded();
    void logQueue() const;
    void findFilesInPlace();
    bool checkDiskSpace();
    bool finishWithNothingToDo();
    void beginChanges();
    bool removeFolders();
    bool downloadFiles();
    bool removeFiles();
    bool saveRevision();
    void finish(const QString &status);

    void countOperation();
    bool fail(const QString &stage, const QString &message, const QString &file, qint64 remoteRevision,
        const QString &detail, const QString &logLine = QString());

    const QString m_baseUrl;
    const RunCallbacks m_callbacks;
    QString *const m_playerMessage;
    const QString m_dataFolder = dataFolderPath();
    bool m_integrityMode = false;
    bool m_signed = false; // a key is pinned: every queue answer must carry a valid signature
    UpdateKeys m_keys;
    QStringList m_signedSha256; // per element of the accepted signed queue's "atualizar"
    qint64 m_localRevision = -1;
    qint64 m_remoteRevision = -1;
    // From the parsing of the queue on, a failure leaves updateIncomplete set: an invalid queue
    // blocks Play as much as a half-applied one.
    bool m_failureBlocksPlay = false;
    QJsonObject m_response;
    QList<DownloadEntry> m_downloads;
    QList<DeleteEntry> m_deletions;
    QList<DownloadEntry> m_needed;
    QVector<bool> m_inPlace; // per needed entry: the local file already is the published one
    qint64 m_totalOps = 0;
    qint64 m_opsDone = 0;
    qint64 m_totalBytes = 0;
    qint64 m_bytesDone = 0;
};

bool IncrementalRun::run()
{
    // A marker left by an earlier run that never finished keeps Play off until a run succeeds.
    setUpdateIncomplete(isUnfinishedUpdateMarked());
    m_integrityMode = integrityModeRequested();
    m_localRevision = readLocalRevision();
    m_signed = !activeUpdatePublicKey().isEmpty();
    if (m_signed)
        m_keys = loadUpdateKeys();
    m_callbacks.setStatus(m_integrityMode ? verifyingText : QStringLiteral("Consultando Atualizações..."));

    if (!queryQueue() || !switchToRepairWhereNeeded() || !readRevisionAndLists())
        return false;
    QDir().mkpath(m_dataFolder);
    if (!parseQueue())
        return false;
    selectNeeded();
    logQueue();
    if (m_needed.isEmpty() && m_deletions.isEmpty())
        return finishWithNothingToDo();

    findFilesInPlace();
    if (!checkDiskSpace())
        return false;
    beginChanges();
    if (!removeFolders() || !downloadFiles() || !removeFiles() || !saveRevision())
        return false;
    finish(QStringLiteral("Atualização Concluída"));
    return true;
}

bool IncrementalRun::queryQueue()
{
    QByteArray body;
    if (requestUpdateQueue(m_baseUrl, m_integrityMode, m_localRevision, m_response, &body))
        return !m_signed || acceptSignedQueue(body, m_integrityMode);
    return fail(QStringLiteral("consulta_fila"),
        QStringLiteral("Não foi possível consultar ou interpretar updater.php."), QString(), -1, QString(),
        QStringLiteral("ERRO: não foi possível consultar a fila incremental"));
}

// Every check of a signed queue answer, before anything reads it: the signature by a trusted key,
// its expiry, that it answers this very request (no queue of another revision mixed in), that it
// goes no further back than the client already is, and that no address it names drops to http under
// an https base. From here on the run reads only the signed fields.
bool IncrementalRun::acceptSignedQueue(const QByteArray &body, bool repair)
{
    QJsonObject document;
    QByteArray signedBy;
    SignedQueue queue;
    QString parseError;
    SignatureCheck check = verifySignedAnswer(body, m_keys, &document, &signedBy);
    if (check == SignatureCheck::Passed)
        check = checkExpiry(document, QDateTime::currentDateTimeUtc());
    if (check == SignatureCheck::Passed && !parseSignedQueue(document, &queue, &parseError))
        check = SignatureCheck::BadSignature;
    if (check == SignatureCheck::Passed)
        check = checkQueueStart(queue, repair, m_localRevision);
    // The answer for unpublished revisions changes nothing; the repair it leads to is checked itself.
    if (check == SignatureCheck::Passed && queue.start != SignedQueue::Start::AnyRevision)
        check = checkRollback(queue.revision, m_localRevision);
    if (check == SignatureCheck::Passed)
        check = checkAddress(m_baseUrl, queue.baseUrl);
    const QJsonArray entries = document.value(QStringLiteral("atualizar")).toArray();
    for (int i = 0; check == SignatureCheck::Passed && i < entries.size(); ++i) {
        const QString address = entries.at(i).toObject().value(QStringLiteral("downloadUrl")).toString().trimmed();
        if (!address.isEmpty())
            check = checkAddress(address, queue.baseUrl);
    }
    if (check == SignatureCheck::Passed) {
        m_response = document;
        m_signedSha256 = queue.sha256;
        return true;
    }
    const QString detail = parseError.isEmpty() ? signatureCheckDetail(check)
                                                : signatureCheckDetail(check) + QStringLiteral(": ") + parseError;
    return fail(signatureCheckStage(check), signatureCheckMessage(check), QString(), -1, detail,
        QStringLiteral("ERRO: fila de atualização recusada: ") + detail);
}

// Without a revision, an incremental answer fits only a client of the server's baseline version;
// and the server may ask for a repair itself. The repair answer replaces the first one whole.
bool IncrementalRun::switchToRepairWhereNeeded()
{
    if (m_integrityMode)
        return true;
    if (m_localRevision < 0) {
        const QString baseline = m_response.value(QStringLiteral("baselineVersion")).toString().trimmed();
        const QString installed = readLocalVersion().trimmed();
        if (baseline.isEmpty() || installed.compare(baseline, Qt::CaseInsensitive) != 0)
            return requestRepair(QStringLiteral("Falha ao solicitar manifest de reparo."));
    }
    if (m_response.value(QStringLiteral("requiresRepair")).toBool(false))
        return requestRepair(QStringLiteral("Servidor solicitou reparo, mas o manifest de reparo falhou."));
    return true;
}

bool IncrementalRun::requestRepair(const QString &failureMessage)
{
    m_integrityMode = true;
    QByteArray body;
    if (requestUpdateQueue(m_baseUrl, true, m_localRevision, m_response, &body))
        return !m_signed || acceptSignedQueue(body, true);
    return fail(QStringLiteral("consulta_repair"), failureMessage, QString(), -1, QString());
}

bool IncrementalRun::readRevisionAndLists()
{
    const qint64 revision = m_response.value(QStringLiteral("revision")).toVariant().toLongLong();
    if (revision < 0) {
        return fail(QStringLiteral("resposta_servidor"), QStringLiteral("Servidor retornou revisão remota inválida."),
            QString(), -1, QString(), QStringLiteral("ERRO: revisão remota inválida"));
    }
    m_remoteRevision = revision;
    if (!m_response.value(QStringLiteral("atualizar")).isArray()
        || !m_response.value(QStringLiteral("apagar")).isArray()) {
        return fail(QStringLiteral("resposta_servidor"),
            QStringLiteral("Resposta do updater não contém atualizar/apagar."), QString(), m_remoteRevision, QString(),
            QStringLiteral("ERRO: resposta sem atualizar/apagar"));
    }
    return true;
}

bool IncrementalRun::parseQueue()
{
    m_failureBlocksPlay = true;
    QString schemaError;
    if (parseDownloadList(
            m_response.value(QStringLiteral("atualizar")).toArray(), m_dataFolder, m_downloads, schemaError)
        && parseDeleteList(m_response.value(QStringLiteral("apagar")).toArray(), m_deletions, schemaError)) {
        // One signed digest per element, in order: the lists line up.
        for (int i = 0; i < m_downloads.size() && i < m_signedSha256.size(); ++i)
            m_downloads[i].sha256 = m_signedSha256.at(i);
        return true;
    }
    return fail(QStringLiteral("schema_fila"), QStringLiteral("Fila de atualização inválida."), QString(),
        m_remoteRevision, schemaError, QStringLiteral("ERRO DE SCHEMA: ") + schemaError);
}

// Integrity mode checks every listed file and keeps only those that differ; otherwise every listed
// file is downloaded.
void IncrementalRun::selectNeeded()
{
    if (!m_integrityMode) {
        m_needed = m_downloads;
        return;
    }
    m_callbacks.setStatus(verifyingText);
    // The files are read on every core, but taken, counted and listed in queue order.
    runOrderedChecks(
        m_downloads.size(), [this](int k) { return isFileFine(m_downloads.at(k)); },
        [this](int k, bool fine) {
            if (!fine)
                m_needed.append(m_downloads.at(k));
            m_callbacks.setFiles(k + 1, m_downloads.size());
        });
}

void IncrementalRun::logQueue() const
{
    writeLogLine(
        QStringLiteral("QUEUE rev %1 -> %2: %3 download(s), %4 delete(s)%5")
            .arg(QString::number(m_localRevision), QString::number(m_remoteRevision), QString::number(m_needed.size()),
                QString::number(m_deletions.size()), m_integrityMode ? QStringLiteral(" [repair]") : QString()));
}

// Nothing was changed, so a revision that cannot be saved ends the run quietly: the next run asks
// again from the old revision and finds nothing to do once more.
bool IncrementalRun::finishWithNothingToDo()
{
    if (!saveLocalRevision(m_remoteRevision))
        return false;
    finish(QStringLiteral("Cliente Atualizado"));
    return true;
}

// The marker goes to disk before the first client file changes, so that a kill from here on still
// keeps Play off at the next start. Should it not be writable, the run goes on with the flag alone.
void IncrementalRun::beginChanges()
{
    markUpdateUnfinished();
    setUpdateIncomplete(true);
    m_callbacks.setProgress(10);
    for (const DownloadEntry &entry : qAsConst(m_needed))
        m_totalBytes += entry.size;
    m_totalOps = qint64(m_needed.size()) + m_deletions.size();
}

bool IncrementalRun::removeFolders()
{
    for (const DeleteEntry &entry : qAsConst(m_deletions)) {
        if (!entry.isDir)
            continue;
        const QString target = m_dataFolder + QLatin1Char('/') + entry.path;
        m_callbacks.setStatus(QStringLiteral("Removendo pasta\n") + entry.path);
        if (!removeNotFollowingLinks(target)) {
            return fail(QStringLiteral("apagar_pasta"),
                QStringLiteral(
                    "Não foi possível apagar pasta publicada para remoção. Algum arquivo pode estar em uso."),
                entry.path, m_remoteRevision, target, QStringLiteral("FALHA AO REMOVER PASTA: ") + entry.path);
        }
        countOperation();
    }
    return true;
}

// Small files are fetched up to parallelTransfers at once ahead of their turn, but each is checked,
// activated and counted in queue order, and the first one that fails decides, exactly as if they came
// one after another.
bool IncrementalRun::downloadFiles()
{
    DownloadWindow window(m_needed, m_inPlace, m_baseUrl, m_dataFolder);
    const auto onProgress = [this](qint64 received) {
        reportDownloadProgress(m_bytesDone, m_totalBytes, received, m_callbacks.progress, m_callbacks.megabytes);
    };
    for (int i = 0; i < m_needed.size(); ++i) {
        const DownloadEntry &entry = m_needed.at(i);
        m_callbacks.setStatus(QStringLiteral("Baixando atualização %1/%2").arg(i + 1).arg(m_needed.size())
            + QLatin1Char('\n') + entry.path);
        QString stage;
        QString message;
        QString detail;
        bool ok = true;
        if (m_inPlace.at(i)) {
            keepFileInPlace(entry);
            if (entry.size > 0)
                reportDownloadProgress(
                    m_bytesDone, m_totalBytes, entry.size, m_callbacks.progress, m_callbacks.megabytes);
        } else if (DownloadWindow::goesAlone(entry)) {
            ok = downloadAndActivate(entry, m_baseUrl, m_bytesDone, m_totalBytes, m_callbacks.progress,
                m_callbacks.megabytes, stage, message, detail);
        } else {
            ok = window.fetch(i, onProgress, stage, message, detail)
                && activateDownloadedPart(entry, stage, message, detail);
        }
        if (!ok) {
            window.abandon();
            return fail(stage, message, entry.path, m_remoteRevision, detail,
                QStringLiteral("FALHA DOWNLOAD/VALIDAÇÃO: ") + entry.path + QStringLiteral(" | ") + stage
                    + QStringLiteral(" | ") + message);
        }
        m_bytesDone += entry.size;
        countOperation();
    }
    return true;
}

// A file an interrupted run already activated (or one that is there for any other reason) is not
// fetched again. Only a plain file spelled as the queue spells it counts: on a case-insensitive
// volume another spelling would be removed by the case-only rename that queued it. Integrity mode
// has just checked every file itself.
void IncrementalRun::findFilesInPlace()
{
    m_inPlace.fill(false, m_needed.size());
    if (m_integrityMode)
        return;
    QHash<QString, QSet<QString>> listings;
    for (int i = 0; i < m_needed.size(); ++i) {
        const DownloadEntry &entry = m_needed.at(i);
        const QFileInfo info(entry.localPath);
        m_inPlace[i] = info.isFile() && !info.isSymLink() && info.size() == entry.size && isFileFine(entry)
            && spelledExactlyOnDisk(m_dataFolder, entry.path, &listings);
    }
}

// Before the first change: the files still to fetch must fit beside what they replace, with room
// for one of them as a part file next to its old version.
bool IncrementalRun::checkDiskSpace()
{
    qint64 growth = 0;
    qint64 largest = 0;
    for (int i = 0; i < m_needed.size(); ++i) {
        if (m_inPlace.at(i))
            continue;
        const DownloadEntry &entry = m_needed.at(i);
        const QFileInfo old(entry.localPath);
        const qint64 oldSize = old.isFile() ? old.size() : 0;
        growth += std::max<qint64>(0, entry.size - oldSize);
        largest = std::max(largest, entry.size);
    }
    if (growth == 0 && largest == 0)
        return true;
    const std::optional<DiskShortfall> shortfall = ::checkDiskSpace(m_dataFolder, growth + largest);
    if (!shortfall)
        return true;
    if (m_playerMessage)
        *m_playerMessage = shortfall->playerMessage();
    // Nothing was changed: the client stays as playable as it was.
    m_failureBlocksPlay = isUnfinishedUpdateMarked();
    return fail(QStringLiteral("espaco_insuficiente"), shortfall->playerMessage(), QString(), m_remoteRevision,
        shortfall->detail(), QStringLiteral("ERRO: espaço em disco insuficiente: ") + shortfall->detail());
}

// A folder at a file entry's place cannot be removed as a file, and so fails here.
bool IncrementalRun::removeFiles()
{
    // A case-only rename downloads "client/data.pak" and removes "client/Data.pak": on a
    // case-insensitive volume both name the file just installed, which must stay.
    QSet<QString> downloadedFolded;
    for (const DownloadEntry &entry : qAsConst(m_needed))
        downloadedFolded.insert(entry.path.toCaseFolded());

    for (const DeleteEntry &entry : qAsConst(m_deletions)) {
        if (entry.isDir)
            continue;
        const QString target = m_dataFolder + QLatin1Char('/') + entry.path;
        m_callbacks.setStatus(QStringLiteral("Removendo arquivo\n") + entry.path);
        if (downloadedFolded.contains(entry.path.toCaseFolded()) && !spelledExactlyOnDisk(m_dataFolder, entry.path)) {
            countOperation();
            continue;
        }
        if (QFileInfo::exists(target) && !QFile::remove(target)) {
            return fail(QStringLiteral("apagar"),
                QStringLiteral("Não foi possível apagar arquivo removido pelo servidor. Ele pode estar em uso."),
                entry.path, m_remoteRevision, target, QStringLiteral("FALHA AO REMOVER: ") + entry.path);
        }
        pruneEmptyFolders(m_dataFolder, target);
        countOperation();
    }
    return true;
}

// The files the new revision vouches for reach the disk before it does; a failed flush changes
// nothing for the run (the revision is saved as before).
bool IncrementalRun::saveRevision()
{
    flushVolumeOf(m_dataFolder);
    if (saveLocalRevision(m_remoteRevision))
        return true;
    return fail(QStringLiteral("salvar_revisao"),
        QStringLiteral("Atualização foi aplicada, mas não foi possível salvar a revisão local."), revisionFilePath(),
        m_remoteRevision, QString(), QStringLiteral("ERRO: não foi possível salvar revisão local"));
}

// Both successful ends, once the revision is saved.
void IncrementalRun::finish(const QString &status)
{
    removeLegacyStateFiles();
    // A record of a part whose file has left the queue since would otherwise outlive it.
    QFile::remove(resumeRecordPath());
    m_callbacks.setProgress(100);
    m_callbacks.setStatus(status);
    clearUnfinishedUpdateMark();
    setUpdateIncomplete(false);
}

void IncrementalRun::countOperation()
{
    ++m_opsDone;
    m_callbacks.setFiles(m_opsDone, m_totalOps);
}

// The one way a step fails: the log line first (some failures have none), then the error report,
// then the flag where the failure leaves Play blocked. Always false, for "return fail(...)".
bool IncrementalRun::fail(const QString &stage, const QString &message, const QString &file, qint64 remoteRevision,
    const QString &detail, const QString &logLine)
{
    if (!logLine.isEmpty())
        writeLogLine(logLine);
    sendErrorReport(m_baseUrl, stage, message, file, remoteRevision, 0, detail);
    if (m_failureBlocksPlay)
        setUpdateIncomplete(true);
    return false;
}

} // namespace

bool integrityModeRequested()
{
    const QStringList arguments = QCoreApplication::arguments();
    for (const QString &argument : arguments) {
        if (argument.compare(QLatin1String("--repair"), Qt::CaseInsensitive) == 0
            || argument.compare(QLatin1String("--verify"), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool runIncrementalUpdate(
    const QString &baseUrl, ProgressCallback progress, TextCallback files, TextCallback megabytes, TextCallback status)
{
    return runIncrementalUpdate(
        baseUrl, std::move(progress), std::move(files), std::move(megabytes), std::move(status), nullptr);
}

bool runIncrementalUpdate(const QString &baseUrl, ProgressCallback progress, TextCallback files, TextCallback megabytes,
    TextCallback status, QString *playerMessage)
{
    return IncrementalRun(baseUrl,
        RunCallbacks { std::move(progress), std::move(files), std::move(megabytes), std::move(status) }, playerMessage)
        .run();
}
