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

bool downloadAndActivate(const DownloadEntry &entry, const QString &baseUrl, qint64 bytesDone, qint64 totalBytes,
    ProgressCallback progress, TextCallback megabytes, QString &stage, QString &message, QString &detail)
{
    const QString &localPath = entry.localPath;

    const QString address = downloadAddress(entry, baseUrl);
    const QString partPath = localPath + QStringLiteral(".update.part");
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

    const DownloadProgress onProgress
        = [bytesDone, totalBytes, progress = std::move(progress), megabytes = std::move(megabytes)](qint64 received,
              qint64) { reportDownloadProgress(bytesDone, totalBytes, received, progress, megabytes); };

    ResumableTransfer transfer;
    transfer.address = address;
    transfer.filePath = partPath;
    transfer.size = entry.size;
    transfer.crc32 = entry.crc32;
    transfer.sha256 = !entry.sha256.isEmpty();

    // A plain-http file under an https server would let anyone on the way swap it; it fails as a
    // download before any request is made.
    if (baseUrl.startsWith(QLatin1String("https:"), Qt::CaseInsensitive)
        && address.startsWith(QLatin1String("http:"), Qt::CaseInsensitive)) {
        discardTransfer(transfer);
        fail(stage, message, detail, QStringLiteral("download"),
            QStringLiteral("Falha ao baixar o arquivo da atualização."), address);
        return false;
    }

    // A continued part is judged like any other, by the whole file's size and checksums; one that fails
    // is dropped and fetched once more from byte 0, so a wrong continuation costs one file.
    TransferOutcome outcome;
    QString failedStage;
    for (;;) {
        failedStage.clear();
        outcome = runResumableTransfer(transfer, onProgress);
        if (!outcome.ok) {
            failedStage = outcome.sizeSeen >= 0 ? QStringLiteral("validacao_tamanho") : QStringLiteral("download");
            break;
        }
        const QFileInfo partInfo(partPath);
        const qint64 receivedSize = partInfo.exists() ? partInfo.size() : -1;
        if (receivedSize != entry.size) {
            outcome.sizeSeen = receivedSize;
            failedStage = QStringLiteral("validacao_tamanho");
        } else if (!crc32Matches(outcome.crc, entry.crc32)) {
            failedStage = QStringLiteral("validacao_crc");
        } else if (transfer.sha256 && !sha256Matches(outcome.sha256, entry.sha256)) {
            // Size and CRC-32 are anyone's to match; only the signed SHA-256 says whose bytes these are.
            failedStage = QStringLiteral("validacao_hash");
        } else {
            break;
        }
        if (!outcome.continued)
            break;
        discardTransfer(transfer);
    }

    if (failedStage == QStringLiteral("download")) {
        // A stopped run keeps its part (and the record of it) for the next one to continue.
        if (!outcome.interrupted)
            discardTransfer(transfer);
        fail(stage, message, detail, QStringLiteral("download"),
            QStringLiteral("Falha ao baixar o arquivo da atualização."), address);
        return false;
    }
    if (failedStage == QStringLiteral("validacao_tamanho")) {
        discardTransfer(transfer);
        fail(stage, message, detail, QStringLiteral("validacao_tamanho"),
            QStringLiteral("Arquivo baixado possui tamanho diferente do publicado."),
            QStringLiteral("esperado=%1 recebido=%2")
                .arg(QString::number(entry.size), QString::number(outcome.sizeSeen)));
        return false;
    }
    if (failedStage == QStringLiteral("validacao_crc")) {
        discardTransfer(transfer);
        fail(stage, message, detail, QStringLiteral("validacao_crc"),
            QStringLiteral("CRC32 do arquivo baixado não confere com o publicado."),
            QStringLiteral("esperado=%1 recebido=%2").arg(entry.crc32, crc32Text(outcome.crc)));
        return false;
    }

    if (failedStage == QStringLiteral("validacao_hash")) {
        discardTransfer(transfer);
        fail(stage, message, detail, QStringLiteral("validacao_hash"),
            QStringLiteral("SHA-256 do arquivo baixado não confere com o publicado."),
            QStringLiteral("esperado=%1 recebido=%2").arg(entry.sha256, sha256Text(outcome.sha256)));
        return false;
    }

    const bool hadOld = QFile::exists(localPath);
    if (hadOld && !renameRetrying(localPath, backupPath)) {
        fail(stage, message, detail, QStringLiteral("backup"),
            QStringLiteral("Não foi possível mover o arquivo antigo para backup. Ele pode estar em uso."), localPath);
        QFile::remove(partPath);
        return false;
    }

    if (renameRetrying(partPath, localPath)) {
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
