#include "update/IncrementalUpdate.h"

#include "service/DataFolder.h"
#include "service/ErrorReport.h"
#include "service/LauncherLog.h"
#include "update/Crc32.h"
#include "update/FileActivation.h"
#include "update/QueueProtocol.h"
#include "update/StateFiles.h"
#include "update/UpdateState.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <QVariant>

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

void report(const QString &baseUrl, const QString &stage, const QString &message, const QString &file,
    qint64 remoteRevision, const QString &detail)
{
    sendErrorReport(baseUrl, stage, message, file, remoteRevision, 0, detail);
}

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

// A folder entry that is a link is removed as a link: recursing through it would empty whatever
// it points at, which may lie outside the data folder.
bool removeFolderEntry(const QString &target)
{
    const QFileInfo info(target);
    if (!info.exists())
        return true;
    if (info.isSymLink())
        return QFile::remove(target);
    if (info.isDir())
        return QDir(target).removeRecursively();
    return QFile::remove(target);
}

// The CRC is read only when the size already matches.
bool isFileFine(const DownloadEntry &entry)
{
    const QFileInfo info(entry.localPath);
    if (!info.exists() || info.size() != entry.size)
        return false;
    const std::optional<quint32> crc = computeFileCrc32(entry.localPath);
    return crc && crc32Matches(*crc, entry.crc32);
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
    const RunCallbacks callbacks { std::move(progress), std::move(files), std::move(megabytes), std::move(status) };

    setUpdateIncomplete(false);
    bool integrityMode = integrityModeRequested();
    const qint64 localRevision = readLocalRevision();
    callbacks.setStatus(integrityMode ? verifyingText : QStringLiteral("Consultando Atualizações..."));

    QJsonObject response;
    if (!requestUpdateQueue(baseUrl, integrityMode, localRevision, response)) {
        writeLogLine(QStringLiteral("ERRO: não foi possível consultar a fila incremental"));
        report(baseUrl, QStringLiteral("consulta_fila"),
            QStringLiteral("Não foi possível consultar ou interpretar updater.php."), QString(), -1, QString());
        return false;
    }

    if (!integrityMode) {
        if (localRevision < 0) {
            const QString baseline = response.value(QStringLiteral("baselineVersion")).toString().trimmed();
            const QString installed = readLocalVersion().trimmed();
            if (baseline.isEmpty() || installed.compare(baseline, Qt::CaseInsensitive) != 0) {
                integrityMode = true;
                if (!requestUpdateQueue(baseUrl, true, localRevision, response)) {
                    report(baseUrl, QStringLiteral("consulta_repair"),
                        QStringLiteral("Falha ao solicitar manifest de reparo."), QString(), -1, QString());
                    return false;
                }
            }
        }
        if (!integrityMode && response.value(QStringLiteral("requiresRepair")).toBool(false)) {
            integrityMode = true;
            if (!requestUpdateQueue(baseUrl, true, localRevision, response)) {
                report(baseUrl, QStringLiteral("consulta_repair"),
                    QStringLiteral("Servidor solicitou reparo, mas o manifest de reparo falhou."), QString(), -1,
                    QString());
                return false;
            }
        }
    }

    const qint64 remoteRevision = response.value(QStringLiteral("revision")).toVariant().toLongLong();
    if (remoteRevision < 0) {
        writeLogLine(QStringLiteral("ERRO: revisão remota inválida"));
        report(baseUrl, QStringLiteral("resposta_servidor"),
            QStringLiteral("Servidor retornou revisão remota inválida."), QString(), -1, QString());
        return false;
    }

    const QJsonValue downloadItems = response.value(QStringLiteral("atualizar"));
    const QJsonValue deleteItems = response.value(QStringLiteral("apagar"));
    if (!downloadItems.isArray() || !deleteItems.isArray()) {
        writeLogLine(QStringLiteral("ERRO: resposta sem atualizar/apagar"));
        report(baseUrl, QStringLiteral("resposta_servidor"),
            QStringLiteral("Resposta do updater não contém atualizar/apagar."), QString(), remoteRevision, QString());
        return false;
    }

    const QString dataFolder = dataFolderPath();
    QDir().mkpath(dataFolder);

    QList<DownloadEntry> downloads;
    QList<DeleteEntry> deletions;
    QString schemaError;
    if (!parseDownloadList(downloadItems.toArray(), dataFolder, downloads, schemaError)
        || !parseDeleteList(deleteItems.toArray(), deletions, schemaError)) {
        writeLogLine(QStringLiteral("ERRO DE SCHEMA: ") + schemaError);
        report(baseUrl, QStringLiteral("schema_fila"), QStringLiteral("Fila de atualização inválida."), QString(),
            remoteRevision, schemaError);
        setUpdateIncomplete(true);
        return false;
    }

    QList<DownloadEntry> needed;
    if (integrityMode) {
        callbacks.setStatus(verifyingText);
        for (int k = 0; k < downloads.size(); ++k) {
            if (!isFileFine(downloads.at(k)))
                needed.append(downloads.at(k));
            callbacks.setFiles(k + 1, downloads.size());
        }
    } else {
        needed = downloads;
    }

    writeLogLine(
        QStringLiteral("QUEUE rev %1 -> %2: %3 download(s), %4 delete(s)%5")
            .arg(QString::number(localRevision), QString::number(remoteRevision), QString::number(needed.size()),
                QString::number(deletions.size()), integrityMode ? QStringLiteral(" [repair]") : QString()));

    if (needed.isEmpty() && deletions.isEmpty()) {
        if (!saveLocalRevision(remoteRevision))
            return false;
        removeLegacyStateFiles();
        callbacks.setProgress(100);
        callbacks.setStatus(QStringLiteral("Cliente Atualizado"));
        setUpdateIncomplete(false);
        return true;
    }

    setUpdateIncomplete(true);
    callbacks.setProgress(10);
    qint64 totalBytes = 0;
    for (const DownloadEntry &entry : needed)
        totalBytes += entry.size;
    const qint64 totalOps = qint64(needed.size()) + deletions.size();
    qint64 opsDone = 0;
    qint64 bytesDone = 0;

    for (const DeleteEntry &entry : deletions) {
        if (!entry.isDir)
            continue;
        const QString target = dataFolder + QLatin1Char('/') + entry.path;
        callbacks.setStatus(QStringLiteral("Removendo pasta\n") + entry.path);
        if (!removeFolderEntry(target)) {
            writeLogLine(QStringLiteral("FALHA AO REMOVER PASTA: ") + entry.path);
            report(baseUrl, QStringLiteral("apagar_pasta"),
                QStringLiteral(
                    "Não foi possível apagar pasta publicada para remoção. Algum arquivo pode estar em uso."),
                entry.path, remoteRevision, target);
            return false;
        }
        ++opsDone;
        callbacks.setFiles(opsDone, totalOps);
    }

    for (int i = 0; i < needed.size(); ++i) {
        const DownloadEntry &entry = needed.at(i);
        callbacks.setStatus(QStringLiteral("Baixando atualização %1/%2").arg(i + 1).arg(needed.size())
            + QLatin1Char('\n') + entry.path);
        QString stage;
        QString message;
        QString detail;
        if (!downloadAndActivate(entry, baseUrl, bytesDone, totalBytes, callbacks.progress, callbacks.megabytes, stage,
                message, detail)) {
            writeLogLine(QStringLiteral("FALHA DOWNLOAD/VALIDAÇÃO: ") + entry.path + QStringLiteral(" | ") + stage
                + QStringLiteral(" | ") + message);
            report(baseUrl, stage, message, entry.path, remoteRevision, detail);
            return false;
        }
        bytesDone += entry.size;
        ++opsDone;
        callbacks.setFiles(opsDone, totalOps);
    }

    for (const DeleteEntry &entry : deletions) {
        if (entry.isDir)
            continue;
        const QString target = dataFolder + QLatin1Char('/') + entry.path;
        callbacks.setStatus(QStringLiteral("Removendo arquivo\n") + entry.path);
        if (QFileInfo::exists(target) && !QFile::remove(target)) {
            writeLogLine(QStringLiteral("FALHA AO REMOVER: ") + entry.path);
            report(baseUrl, QStringLiteral("apagar"),
                QStringLiteral("Não foi possível apagar arquivo removido pelo servidor. Ele pode estar em uso."),
                entry.path, remoteRevision, target);
            return false;
        }
        pruneEmptyFolders(dataFolder, target);
        ++opsDone;
        callbacks.setFiles(opsDone, totalOps);
    }

    if (!saveLocalRevision(remoteRevision)) {
        writeLogLine(QStringLiteral("ERRO: não foi possível salvar revisão local"));
        report(baseUrl, QStringLiteral("salvar_revisao"),
            QStringLiteral("Atualização foi aplicada, mas não foi possível salvar a revisão local."),
            revisionFilePath(), remoteRevision, QString());
        return false;
    }

    removeLegacyStateFiles();
    callbacks.setProgress(100);
    callbacks.setStatus(QStringLiteral("Atualização Concluída"));
    setUpdateIncomplete(false);
    return true;
}
