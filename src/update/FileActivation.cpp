#include "update/FileActivation.h"

#include "service/HttpTransport.h"
#include "update/Crc32.h"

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
    QDir().mkpath(QFileInfo(localPath).absolutePath());

    const QString address = downloadAddress(entry, baseUrl);
    const QString partPath = localPath + QStringLiteral(".update.part");
    const QString backupPath = localPath + QStringLiteral(".update.bak");

    // A run that stopped between moving the old file aside and activating the new one left only
    // the backup; put it back before anything else touches this name.
    if (!QFile::exists(localPath) && QFile::exists(backupPath))
        QFile::rename(backupPath, localPath);

    QFile::remove(partPath);
    QFile::remove(backupPath);

    const DownloadProgress onProgress = [bytesDone, totalBytes, progress = std::move(progress),
                                            megabytes = std::move(megabytes)](qint64 received, qint64) {
        const qint64 done = bytesDone + received;
        if (megabytes)
            megabytes(QStringLiteral("%1/%2 MBs").arg(megabyteText(done), megabyteText(totalBytes)));
        if (progress && totalBytes > 0) {
            const qint64 value = std::min<qint64>(80 * done / totalBytes + 10, 90);
            progress(int(std::max<qint64>(value, 10)));
        }
    };

    // Checksum the bytes as they are written, so the part file need not be read back.
    Crc32 streamedCrc;
    qint64 streamedBytes = 0;
    const auto hashChunk = [&streamedCrc, &streamedBytes](const char *data, qint64 size) {
        streamedCrc.add(data, size);
        streamedBytes += size;
    };

    if (!downloadToFile(address, partPath, onProgress, hashChunk)) {
        fail(stage, message, detail, QStringLiteral("download"),
            QStringLiteral("Falha ao baixar o arquivo da atualização."), address);
        QFile::remove(partPath);
        return false;
    }

    const QFileInfo partInfo(partPath);
    const qint64 receivedSize = partInfo.exists() ? partInfo.size() : -1;
    if (receivedSize != entry.size) {
        fail(stage, message, detail, QStringLiteral("validacao_tamanho"),
            QStringLiteral("Arquivo baixado possui tamanho diferente do publicado."),
            QStringLiteral("esperado=%1 recebido=%2").arg(QString::number(entry.size), QString::number(receivedSize)));
        QFile::remove(partPath);
        return false;
    }

    // Should the file ever hold other bytes than those streamed, read it back instead.
    const std::optional<quint32> receivedCrc
        = streamedBytes == receivedSize ? streamedCrc.value() : computeFileCrc32(partPath);
    if (!receivedCrc || !crc32Matches(*receivedCrc, entry.crc32)) {
        fail(stage, message, detail, QStringLiteral("validacao_crc"),
            QStringLiteral("CRC32 do arquivo baixado não confere com o publicado."),
            QStringLiteral("esperado=%1 recebido=%2")
                .arg(entry.crc32, receivedCrc ? crc32Text(*receivedCrc) : QString()));
        QFile::remove(partPath);
        return false;
    }

    const bool hadOld = QFile::exists(localPath);
    if (hadOld && !QFile::rename(localPath, backupPath)) {
        fail(stage, message, detail, QStringLiteral("backup"),
            QStringLiteral("Não foi possível mover o arquivo antigo para backup. Ele pode estar em uso."), localPath);
        QFile::remove(partPath);
        return false;
    }

    if (QFile::rename(partPath, localPath)) {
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
