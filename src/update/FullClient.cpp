#include "update/FullClient.h"

#include "service/DataFolder.h"
#include "service/HttpTransport.h"
#include "update/LinkSafeRemoval.h"
#include "update/ResumableTransfer.h"
#include "update/RetryPolicy.h"
#include "update/Sha256.h"
#include "update/StateFiles.h"
#include "update/VersionCheck.h"
#include "update/ZipExtraction.h"
#include "update/ZipStreaming.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>

namespace {

constexpr qint64 bytesPerMegabyte = 1048576;

// The archive being unpacked into data/.client_full_new while it downloads: started by the
// download, taken over by the installation that follows it. Worker thread only.
struct StreamedUnpack
{
    QString archivePath; // absolute
    QString targetPath; // the data folder's .client_full_new when it started
    std::unique_ptr<ArchiveFollower> follower;
};

std::unique_ptr<StreamedUnpack> &streamedUnpack()
{
    static std::unique_ptr<StreamedUnpack> current;
    return current;
}

bool lastInstallationStreamed = false;

QString newClientPath()
{
    return QDir(dataFolderPath()).filePath(newClientFolderName());
}

// Drops an earlier unpacking ahead and starts one into a fresh data/.client_full_new; nothing when
// the data folder is not there yet (the installation makes it) or the folder cannot be made.
void startStreamedUnpack()
{
    std::unique_ptr<StreamedUnpack> &current = streamedUnpack();
    current.reset();
    QDir dataDir(dataFolderPath());
    if (!dataDir.exists())
        return;
    const QString newPath = newClientPath();
    removeNotFollowingLinks(newPath);
    if (!dataDir.mkdir(newClientFolderName()))
        return;
    current = std::make_unique<StreamedUnpack>();
    current->archivePath = QFileInfo(clientArchiveName()).absoluteFilePath();
    current->targetPath = newPath;
    current->follower = std::make_unique<ArchiveFollower>(current->archivePath, newPath);
}

// A download that failed leaves no unpacked entries behind.
void dropStreamedUnpack()
{
    std::unique_ptr<StreamedUnpack> &current = streamedUnpack();
    if (!current)
        return;
    const QString targetPath = current->targetPath;
    current->follower->abandon();
    current.reset();
    removeNotFollowingLinks(targetPath);
}

QString megabytes(qint64 bytes)
{
    return QString::number(static_cast<double>(bytes) / bytesPerMegabyte, 'f', 3);
}

// manifest, when given, names the size and SHA-256 the archive must have.
bool fetchArchive(const QString &baseUrl, const QString &version, const SignedVersion *manifest,
    ProgressCallback progress, TextCallback megabytesText, std::optional<DiskShortfall> *shortfall,
    QString *hashMismatch)
{
    const QString address = baseUrl + QStringLiteral("/fullclient/") + version + QStringLiteral(".zip");

    if (megabytesText)
        megabytesText(QStringLiteral("0.000/0.000MBs"));

    const auto onChunk = [&progress, &megabytesText](qint64 received, qint64 announced) {
        if (announced > 0) {
            if (progress)
                progress(static_cast<int>(qBound<qint64>(0, received * 100 / announced, 99)));
            if (megabytesText)
                megabytesText(QStringLiteral("%1/%2MBs").arg(megabytes(received), megabytes(announced)));
        } else if (megabytesText) {
            megabytesText(QStringLiteral("%1/0.000MBs").arg(megabytes(received)));
        }
    };
    // The archive's announced size must fit where it is written, before its first byte is.
    const auto roomForArchive = [shortfall](qint64 whole, qint64 kept) {
        if (whole <= 0)
            return true;
        const std::optional<DiskShortfall> missing
            = checkDiskSpace(QFileInfo(clientArchiveName()).absolutePath(), whole - kept);
        if (shortfall)
            *shortfall = missing;
        return !missing;
    };

    // Unpacking follows the archive as it arrives; the callables below keep it told.
    startStreamedUnpack();
    ArchiveFollower *follower = streamedUnpack() ? streamedUnpack()->follower.get() : nullptr;
    const auto onChunkFollowed = [&onChunk, follower](qint64 received, qint64 announced) {
        onChunk(received, announced);
        if (follower)
            follower->bytesWritten(received, announced);
    };
    const auto roomFollowed = [&roomForArchive, follower](qint64 whole, qint64 kept) {
        const bool room = roomForArchive(whole, kept);
        if (follower) {
            if (room)
                follower->answerAccepted(kept);
            else
                follower->abandon();
        }
        return room;
    };

    ResumableTransfer transfer;
    transfer.address = address;
    transfer.filePath = clientArchiveName();
    if (manifest) {
        // A signed size also bounds the transfer: a longer answer stops as soon as it passes it.
        transfer.size = manifest->archiveSize;
        transfer.sha256 = true;
    }
    const TransferOutcome outcome = runResumableTransfer(transfer, onChunkFollowed, roomFollowed);
    if (manifest && (outcome.ok || outcome.sizeSeen >= 0)) {
        const QFileInfo archive(clientArchiveName());
        const qint64 size = outcome.ok && archive.isFile() ? archive.size() : outcome.sizeSeen;
        QString mismatch;
        if (size != manifest->archiveSize)
            mismatch = QStringLiteral("tamanho esperado=%1 recebido=%2")
                           .arg(QString::number(manifest->archiveSize), QString::number(size));
        else if (!sha256Matches(outcome.sha256, manifest->archiveSha256))
            mismatch = QStringLiteral("esperado=%1 recebido=%2")
                           .arg(manifest->archiveSha256.toLower(), sha256Text(outcome.sha256));
        if (!mismatch.isEmpty()) {
            dropStreamedUnpack();
            discardTransfer(transfer);
            if (hashMismatch)
                *hashMismatch = mismatch;
            return false;
        }
    }
    if (!outcome.ok) {
        dropStreamedUnpack();
        // A stopped run keeps the partial archive (and its record) for the next one to continue.
        if (!outcome.interrupted)
            discardTransfer(transfer);
        return false;
    }
    if (follower)
        follower->transferComplete(QFileInfo(clientArchiveName()).size());
    if (progress)
        progress(100);
    return true;
}

} // namespace

bool downloadFullClient(const QString &baseUrl, ProgressCallback progress, TextCallback megabytesText)
{
    return downloadFullClient(baseUrl, std::move(progress), std::move(megabytesText), nullptr);
}

bool downloadFullClient(const QString &baseUrl, ProgressCallback progress, TextCallback megabytesText,
    std::optional<DiskShortfall> *shortfall)
{
    const QString version = fetchRemoteVersion(baseUrl);
    if (version.isEmpty())
        return false;
    return fetchArchive(baseUrl, version, nullptr, std::move(progress), std::move(megabytesText), shortfall, nullptr);
}

bool downloadFullClient(const QString &baseUrl, const SignedVersion &manifest, ProgressCallback progress,
    TextCallback megabytesText, std::optional<DiskShortfall> *shortfall, QString *hashMismatch)
{
    return fetchArchive(
        baseUrl, manifest.version, &manifest, std::move(progress), std::move(megabytesText), shortfall, hashMismatch);
}

bool restoreStrandedClient()
{
    QDir dataDir(dataFolderPath());
    const QString clientPath = dataDir.filePath(clientFolderName());
    const QString backupPath = dataDir.filePath(clientBackupFolderName());
    const QFileInfo client(clientPath);
    if (client.exists() || client.isSymLink() || !QFileInfo(backupPath).isDir())
        return false;
    return dataDir.rename(clientBackupFolderName(), clientFolderName());
}

bool installFullClient(const QString &archivePath)
{
    return installFullClient(archivePath, nullptr);
}

bool installFullClient(const QString &archivePath, QString *detail)
{
    const QString data = dataFolderPath();
    QDir dataDir(data);
    if (!dataDir.exists() && !QDir().mkpath(data))
        return false;

    const QString clientFolder = clientFolderName();
    const QString newFolder = newClientFolderName();
    const QString backupFolder = clientBackupFolderName();
    const QString clientPath = dataDir.filePath(clientFolder);
    const QString newPath = dataDir.filePath(newFolder);
    const QString backupPath = dataDir.filePath(backupFolder);

    // An earlier installation that stopped between moving the old client aside and moving the new
    // one in left the only client as the backup; put it back before anything clears it.
    restoreStrandedClient();

    // The entries unpacked while this archive downloaded count only when the central directory
    // agreed with every one of them; otherwise the finished file is unpacked afresh.
    bool streamed = false;
    std::unique_ptr<StreamedUnpack> ahead = std::move(streamedUnpack());
    if (ahead) {
        streamed = ahead->archivePath == QFileInfo(archivePath).absoluteFilePath() && ahead->targetPath == newPath
            && ahead->follower->finish();
        ahead.reset();
    }
    lastInstallationStreamed = streamed;

    if (!streamed)
        removeNotFollowingLinks(newPath);
    removeNotFollowingLinks(backupPath);

    if (!streamed) {
        if (!dataDir.mkdir(newFolder))
            return false;
        if (!extractArchive(archivePath, newPath, detail)) {
            removeNotFollowingLinks(newPath);
            return false;
        }
    }

    if (!QFile::exists(newPath + QStringLiteral("/dx.exe")) && !QFile::exists(newPath + QStringLiteral("/gl.exe"))) {
        removeNotFollowingLinks(newPath);
        return false;
    }

    // From here client files change; the marker stays only if the swap leaves them half done.
    const bool wasMarked = isUnfinishedUpdateMarked();
    markUpdateUnfinished();
    const auto swapSettled = [wasMarked] {
        if (!wasMarked)
            clearUnfinishedUpdateMark();
    };

    const QFileInfo client(clientPath);
    const bool hadClient = QDir(clientPath).exists() || client.isSymLink();
    // A client file that another program holds keeps the folder from moving; it is waited for.
    if (hadClient
        && !renameRetrying(clientPath, backupPath, [&] { return dataDir.rename(clientFolder, backupFolder); })) {
        removeNotFollowingLinks(newPath);
        swapSettled();
        return false;
    }

    if (renameRetrying(newPath, clientPath, [&] { return dataDir.rename(newFolder, clientFolder); })) {
        // A linked client moved aside is only the link; its target stays untouched.
        if (hadClient)
            removeNotFollowingLinks(backupPath);
        swapSettled();
        return true;
    }

    if (!hadClient || dataDir.rename(backupFolder, clientFolder))
        swapSettled();
    removeNotFollowingLinks(newPath);
    return false;
}

bool installationUnpackedWhileDownloadingForTesting()
{
    return lastInstallationStreamed;
}
