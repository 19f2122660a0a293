#include "update/FileActivation.h"

#include "service/HttpTransport.h"
#include "update/Crc32.h"
#include "update/LinkSafeRemoval.h"
#include "update/ResumableTransfer.h"
#include "update/RetryPolicy.h"
#include "update/Sha256.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <optional>

namespace {

constexpr double bytesPerMegabyte = 1048576.0;

QString megabyteText(qint64 bytes)
{
    return QString::number(double(bytes) / bytesPerMegabyte, 'f', 3);
}

QString downloadAddress(const DownloadEntry &entry, const QString &baseUrl)
{
    if (!entry.downloadUrl.isEmpty())
        return entry.downloadUrl;
    const QString encodedPath = QString::fromLatin1(QUrl::toPercentEncoding(entry.path, QByteArrayLiteral("/")));
    return baseUrl + QStringLiteral("/files/") + encodedPath + QStringLiteral("?v=") + entry.crc32;
}

// Inside the client folder a leftover can block a path for good: a folder (or a ".update.bak" or
// ".update.part" folder) where a file must go, a file where one of its folders must go. The server's
// queue says what belongs there, so the obstacle goes, as a link when it is one, never through it.
// Outside "client/" nothing is touched.
void clearObstacles(const DownloadEntry &entry, const QString &partPath, const QString &backupPath)
{
    if (!entry.path.startsWith(QLatin1String("client/")))
        return;
    QString current = entry.localPath.left(entry.localPath.size() - entry.path.size()) + QStringLiteral("client");
    const QStringList segments = entry.path.split(QLatin1Char('/'));
    for (int i = 1; i + 1 < segments.size(); ++i) {
        current += QLatin1Char('/') + segments.at(i);
        const QFileInfo folder(current);
        if (folder.isSymLink() && folder.isDir())
            return; // a link in the way is the player's business; nothing below it is ours to clear
        if (folder.isSymLink() || (folder.exists() && !folder.isDir()))
            removeNotFollowingLinks(current);
    }
    for (const QString &path : { partPath, backupPath, entry.localPath }) {
        const QFileInfo info(path);
        if (info.isDir())
            removeNotFollowingLinks(path);
    }
}

} // namespace

void reportDownloadProgress(qint64 bytesDone, qint64 totalBytes, qint64 received, const ProgressCallback &progress,
    const TextCallback &megabytes)
{
    const qint64 done = bytesDone + received;
    if (megabytes)
        megabytes(QStringLiteral("%1/%2 MBs").arg(megabyteText(done), megabyteText(totalBytes)));
    if (progress && totalBytes > 0) {
        const qint64 value = std::min<qint64>(80 * done / totalBytes + 10, 90);
        progress(int(std::max<qint64>(value, 10)));
    }
}

namespace {

void fail(QString &stage, QString &message, QString &detail, const QString &newStage, const QString &newMessage,
    const QString &newDetail)
{
    stage = newStage;
    message = newMessage;
    detail = newDetail;
}

} // namespace

QString downloadAddressOf(const DownloadEntry &entry, const QString &baseUrl)
{
    return downloadAddress(entry, baseUrl);
}

QString partPathOf(const DownloadEntry &entry)
{
    return entry.localPath + QStringLiteral(".update.part");
}

bool prepareEntryPlace(
    const DownloadEntry &entry, const QString &baseUrl, QString &stage, QString &message, QString &detail)
{
    const QString &localPath = entry.localPath;
    const QString address = downloadAddress(entry, baseUrl);
    const QString partPath = partPathOf(entry);
    const QString backupPath = localPath + QStringLiteral(".update.bak");
    clearObstacles(entry, partPath, backupPath);
    QDir().mkpath(QFileInfo(localPath).absolutePath());

    // A run that stopped between moving the old file aside and activating the new one left only
    // the backup; put it back before anything else touches this name.
    if (!QFile::exists(localPath) && QFile::exists(backupPath))
        QFile::rename(backupPath, localPath);

    // The part file is left to the transfer: one that an earlier attempt at this very file left is
    // continued, any other goes.
    QFile::remove(backupPath);
    return checkEntryAddress(entry, baseUrl, stage, message, detail);
}

bool checkEntryAddress(
    const DownloadEntry &entry, const QString &baseUrl, QString &stage, QString &message, QString &detail)
{
    // A plain-http file under an https server would let anyone on the way swap it; it fails as a
    // download before any request is made.
    const QString address = downloadAddress(entry, baseUrl);
    if (baseUrl.startsWith(QLatin1String("https:"), Qt::CaseInsensitive)
        && address.startsWith(QLatin1String("http:"), Qt::CaseInsensitive)) {
        QFile::remove(partPathOf(entry));
        fail(stage, message, detail, QStringLiteral("download"),
            QStringLiteral("Falha ao baixar o arquivo da atualização."), address);
        return false;
    }
    return true;
}

bool entryPlaceIsTidy(const DownloadEntry &entry, QSet<QString> *plainFolders)
{
    const QString backupPath = entry.localPath + QStringLiteral(".update.bak");
    const QFileInfo local(entry.localPath);
    const QFileInfo backup(backupPath);
    if (local.isDir() || backup.isDir() || QFileInfo(partPathOf(entry)).isDir() || (!local.exists() && backup.exists()))
        return false;
    // Every folder on the way must be a plain folder or not there yet.
    QString current = entry.localPath.left(entry.localPath.size() - entry.path.size());
    const QStringList segments = entry.path.split(QLatin1Char('/'));
    for (int i = 0; i + 1 < segments.size(); ++i) {
        current += segments.at(i);
        if (!plainFolders || !plainFolders->contains(current)) {
            const QFileInfo folder(current);
            if (folder.isSymLink() || (folder.exists() && !folder.isDir()))
                return false;
            if (plainFolders && folder.isDir())
                plainFolders->insert(current);
        }
        current += QLatin1Char('/');
    }
    return true;
}

bool judgeDownloadedPart(const DownloadEntry &entry, quint32 crc, const QByteArray &sha256, QString &stage,
    QString &message, QString &detail)
{
    const QFileInfo partInfo(partPathOf(entry));
    const qint64 receivedSize = partInfo.exists() ? partInfo.size() : -1;
    if (receivedSize != entry.size) {
        fail(stage, message, detail, QStringLiteral("validacao_tamanho"),
            QStringLiteral("Arquivo baixado possui tamanho diferente do publicado."),
            QStringLiteral("esperado=%1 recebido=%2").arg(QString::number(entry.size), QString::number(receivedSize)));
        return false;
    }
    if (!crc32Matches(crc, entry.crc32)) {
        fail(stage, message, detail, QStringLiteral("validacao_crc"),
            QStringLiteral("CRC32 do arquivo baixado não confere com o publicado."),
            QStringLiteral("esperado=%1 recebido=%2").arg(entry.crc32, crc32Text(crc)));
        return false;
    }
    // Size and CRC-32 are anyone's to match; only the signed SHA-256 says whose bytes these are.
    if (!entry.sha256.isEmpty() && !sha256Matches(sha256, entry.sha256)) {
        fail(stage, message, detail, QStringLiteral("validacao_hash"),
            QStringLiteral("SHA-256 do arquivo baixado não confere com o publicado."),
            QStringLiteral("esperado=%1 recebido=%2").arg(entry.sha256, sha256Text(sha256)));
        return false;
    }
    return true;
}

bool activateDownloadedPart(const DownloadEntry &entry, QString &stage, QString &message, QString &detail)
{
    const QString &localPath = entry.localPath;
    const QString partPath = partPathOf(entry);
    const QString backupPath = localPath + QStringLiteral(".update.bak");
    // A part fetched ahead of its turn finds its place as it was then; a backup left beside it since
    // would block the move aside.
    const bool hadOld = QFile::exists(localPath);
    if (hadOld)
        QFile::remove(backupPath);
    if (hadOld && !renameRetrying(localPath, backupPath)) {
        fail(stage, message, detail, QStringLiteral("backup"),
            QStringLiteral("Não foi possível mover o arquivo antigo para backup. Ele pode estar em uso."), localPath);
        QFile::remove(partPath);
        return false;
    }

    if (renameRetrying(partPath, localPath)) {
        if (hadOld)
            QFile::remove(backupPath);
        return true;
    }

    fail(stage, message, detail, QStringLiteral("ativacao"),
        QStringLiteral("Não foi possível ativar o arquivo recém-baixado."), localPath);
    if (hadOld)
        QFile::rename(backupPath, localPath);
    QFile::remove(partPath);
    return false;
}

bool downloadAndActivate(const DownloadEntry &entry, const QString &baseUrl, qint64 bytesDone, qint64 totalBytes,
    ProgressCallback progress, TextCallback megabytes, QString &stage, QString &message, QString &detail)
{
    const QString address = downloadAddress(entry, baseUrl);
    const QString partPath = partPathOf(entry);

    ResumableTransfer transfer;
    transfer.address = address;
    transfer.filePath = partPath;
    transfer.size = entry.size;
    transfer.crc32 = entry.crc32;
    transfer.sha256 = !entry.sha256.isEmpty();

    if (!prepareEntryPlace(entry, baseUrl, stage, message, detail)) {
        discardTransfer(transfer);
        return false;
    }

    const DownloadProgress onProgress
        = [bytesDone, totalBytes, progress = std::move(progress), megabytes = std::move(megabytes)](qint64 received,
              qint64) { reportDownloadProgress(bytesDone, totalBytes, received, progress, megabytes); };

    // A continued part is judged like any other, by the whole file's size and checksums; one that fails
    // is dropped and fetched once more from byte 0, so a wrong continuation costs one file.
    for (;;) {
        const TransferOutcome outcome = runResumableTransfer(transfer, onProgress);
        if (!outcome.ok) {
            // A stopped run keeps its part (and the record of it) for the next one to continue.
            if (!outcome.interrupted || outcome.sizeSeen >= 0)
                discardTransfer(transfer);
            if (outcome.sizeSeen >= 0) {
                fail(stage, message, detail, QStringLiteral("validacao_tamanho"),
                    QStringLiteral("Arquivo baixado possui tamanho diferente do publicado."),
                    QStringLiteral("esperado=%1 recebido=%2")
                        .arg(QString::number(entry.size), QString::number(outcome.sizeSeen)));
            } else {
                fail(stage, message, detail, QStringLiteral("download"),
                    QStringLiteral("Falha ao baixar o arquivo da atualização."), address);
            }
            return false;
        }
        if (judgeDownloadedPart(entry, outcome.crc, outcome.sha256, stage, message, detail))
            break;
        discardTransfer(transfer);
        if (!outcome.continued)
            return false;
        stage.clear();
        message.clear();
        detail.clear();
    }
    return activateDownloadedPart(entry, stage, message, detail);
}
