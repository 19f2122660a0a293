#include "update/UpdaterWorker.h"

#include "service/DataFolder.h"
#include "service/ErrorReport.h"
#include "service/Interruption.h"
#include "update/ClientProcesses.h"
#include "update/DiskSpace.h"
#include "update/DurableWrites.h"
#include "update/FullClient.h"
#include "update/IncrementalUpdate.h"
#include "update/UpdateState.h"
#include "update/UpdateTrust.h"
#include "update/VersionCheck.h"

#include <QFile>

namespace {

const QString waitingPicture = QStringLiteral(":/Animated/Assets_FLINTOR_WAITING.gif");
const QString workingPicture = QStringLiteral(":/Animated/Assets_FLINTOR.gif");
const QString sadPicture = QStringLiteral(":/Animated/Assets_FLINTOR_SAD.gif");

struct VersionFacts
{
    bool present = false;
    QString remote;
    QString local;
    // With a pinned key: the verified manifest (when one came), or the check it failed.
    bool signedManifest = false;
    SignedVersionAnswer manifest;

    // No client, or a known server version other than the installed one (letter case aside).
    bool needFullInstallation() const
    {
        return !present || (!remote.isEmpty() && QString::compare(remote, local, Qt::CaseInsensitive) != 0);
    }
};

// A launcher with a pinned key reads the signed manifest in place of the two version texts. A
// rotation it announces is kept only once the whole manifest passed.
VersionFacts gatherVersionFacts(const QString &baseUrl)
{
    VersionFacts facts;
    facts.present = isClientPresent();
    if (activeUpdatePublicKey().isEmpty()) {
        facts.remote = fetchRemoteVersion(baseUrl).trimmed();
    } else {
        facts.signedManifest = true;
        const UpdateKeys keys = loadUpdateKeys();
        facts.manifest = fetchSignedVersion(baseUrl, keys);
        if (facts.manifest.check == SignatureCheck::Passed && facts.manifest.answered) {
            facts.remote = facts.manifest.version.version;
            if (facts.manifest.keys.current != keys.current || facts.manifest.keys.next != keys.next)
                saveUpdateKeys(facts.manifest.keys);
        }
    }
    facts.local = readLocalVersion().trimmed();
    return facts;
}

// The archive goes, and the old revision goes before the new version is recorded: a stop in
// between then leads to a clean full installation, never to the old client's queue applied to the
// new client. Failed removals change nothing for the run.
void adoptInstalledClient(const QString &version)
{
    QFile::remove(clientArchiveName());
    QFile::remove(revisionFilePath());
    flushVolumeOf(dataFolderPath()); // the unpacked client reaches the disk before its version file
    writeLocalVersion(version);
}

} // namespace

UpdaterWorker::UpdaterWorker(const QString &serverAddress)
    : QObject(nullptr)
    , baseUrl(serverAddress)
{ }

UpdaterWorker::~UpdaterWorker() = default;

bool closeRunningClients(const QString &baseUrl)
{
    const bool first
        = terminateClientProcesses(baseUrl, QStringLiteral("dx.exe"), clientFilePath(QStringLiteral("dx.exe")));
    const bool second
        = terminateClientProcesses(baseUrl, QStringLiteral("gl.exe"), clientFilePath(QStringLiteral("gl.exe")));
    if (!first || !second) {
        setUpdateIncomplete(true);
        return false;
    }
    return true;
}

void UpdaterWorker::process()
{
    // Before anything looks for the client: one stranded between the two renames of an interrupted
    // installation is the real client, and an offline start must still find it.
    restoreStrandedClient();
    if (!closeRunningClients(baseUrl)) {
        fail(QStringLiteral("Não foi possível encerrar dx.exe/gl.exe. Feche o jogo e tente novamente."));
        return;
    }
    const bool integrityMode = integrityModeRequested();
    const VersionFacts versions = gatherVersionFacts(baseUrl);
    if (versions.manifest.check != SignatureCheck::Passed) {
        // A manifest that fails a check is no server version at all: nothing is installed on its word.
        const SignatureCheck check = versions.manifest.check;
        emit statusChanged(QStringLiteral("Verificando Versão..."));
        const QString detail = versions.manifest.error.isEmpty()
            ? signatureCheckDetail(check)
            : signatureCheckDetail(check) + QStringLiteral(": ") + versions.manifest.error;
        failReported(signatureCheckStage(check), signatureCheckMessage(check), QStringLiteral("version.json"),
            QStringLiteral("Não foi possível consultar a versão do cliente."), detail);
        return;
    }
    if (versions.needFullInstallation())
        runFullInstallation(versions.present, versions.remote,
            versions.signedManifest && versions.manifest.answered ? &versions.manifest.version : nullptr);
    else
        runIncrementalBranch(integrityMode);
}

void UpdaterWorker::runIncrementalBranch(bool integrityMode)
{
    emit statusChanged(
        integrityMode ? QStringLiteral("Verificando Integridade...") : QStringLiteral("Consultando Atualizações..."));
    emit imageChanged(integrityMode ? workingPicture : waitingPicture);
    QString playerMessage;
    if (!applyIncrementalUpdate(&playerMessage)) {
        fail(playerMessage.isEmpty() ? QStringLiteral("Não foi possível aplicar a atualização.") : playerMessage);
        return;
    }
    emit progressChanged(100);
    emit imageChanged(waitingPicture);
    emit finished(true, QString());
}

// newFull (a client was there) changes only the texts.
void UpdaterWorker::runFullInstallation(bool newFull, const QString &remote, const SignedVersion *manifest)
{
    emit statusChanged(newFull ? QStringLiteral("Nova Versão Completa...") : QStringLiteral("Verificando Versão..."));
    if (remote.isEmpty()) {
        failReported(QStringLiteral("fullclient_version"),
            QStringLiteral("Não foi possível consultar version.quillmere/version.element."), QString(),
            QStringLiteral("Não foi possível consultar a versão do cliente."));
        return;
    }

    emit imageChanged(workingPicture);
    emit statusChanged((newFull ? QStringLiteral("Baixando cliente completo") : QStringLiteral("Baixando cliente"))
        + QStringLiteral("\nfullclient/%1.zip").arg(remote));
    std::optional<DiskShortfall> archiveShortfall;
    QString hashMismatch;
    const bool downloaded = manifest
        ? downloadFullClient(baseUrl, *manifest, progressEmitter(), textEmitter(&UpdaterWorker::mbChanged),
            &archiveShortfall, &hashMismatch)
        : downloadFullClient(baseUrl, progressEmitter(), textEmitter(&UpdaterWorker::mbChanged), &archiveShortfall);
    if (!hashMismatch.isEmpty()) {
        failReported(QStringLiteral("validacao_hash"),
            QStringLiteral("O pacote completo baixado não confere com o manifesto assinado."),
            remote + QStringLiteral(".zip"),
            QStringLiteral("Não foi possível baixar o cliente completo. Tente novamente."), hashMismatch);
        return;
    }
    if (!downloaded) {
        // A disk too small for the archive fails at the same stage, with the numbers for support and
        // a text that tells the player what to do.
        failReported(QStringLiteral("fullclient_download"),
            QStringLiteral("Falha ao baixar o pacote completo do cliente."), remote + QStringLiteral(".zip"),
            archiveShortfall ? archiveShortfall->playerMessage()
                             : QStringLiteral("Não foi possível baixar o cliente completo. Tente novamente."),
            archiveShortfall ? archiveShortfall->detail() : QString());
        return;
    }

    emit statusChanged(QStringLiteral("Instalando Cliente Completo..."));
    QString installDetail;
    if (!installFullClient(clientArchiveName(), &installDetail)) {
        const std::optional<DiskShortfall> unpackShortfall = shortfallFromDetail(installDetail);
        failReported(QStringLiteral("fullclient_extract"),
            QStringLiteral("Falha ao extrair/substituir o cliente completo."), clientArchiveName(),
            unpackShortfall ? unpackShortfall->playerMessage()
                            : QStringLiteral("Não foi possível instalar o cliente completo. O cliente anterior foi "
                                             "preservado quando possível."),
            installDetail);
        return;
    }
    adoptInstalledClient(remote);

    emit statusChanged(QStringLiteral("Aplicando Atualizações Recentes..."));
    QString playerMessage;
    if (!applyIncrementalUpdate(&playerMessage)) {
        fail(playerMessage.isEmpty()
                ? QStringLiteral("Cliente completo instalado, mas não foi possível aplicar as atualizações recentes.")
                : playerMessage);
        return;
    }
    emit progressChanged(100);
    emit imageChanged(waitingPicture);
    emit statusChanged(QStringLiteral("Cliente Atualizado"));
    emit finished(true, QString());
}

bool UpdaterWorker::applyIncrementalUpdate(QString *playerMessage)
{
    return runIncrementalUpdate(baseUrl, progressEmitter(), textEmitter(&UpdaterWorker::filesChanged),
        textEmitter(&UpdaterWorker::mbChanged), textEmitter(&UpdaterWorker::statusChanged), playerMessage);
}

// Each callable emits one signal of this worker on the thread that calls it.
ProgressCallback UpdaterWorker::progressEmitter()
{
    return [this](int value) { emit progressChanged(value); };
}

TextCallback UpdaterWorker::textEmitter(void (UpdaterWorker::*signal)(QString))
{
    return [this, signal](const QString &text) { emit(this->*signal)(text); };
}

// Every failed run ends so: the sad picture, then the one finished.
void UpdaterWorker::fail(const QString &error)
{
    emit imageChanged(sadPicture);
    emit finished(false, error);
}

// A run stopped on request is not a server-side fault: nothing is reported for it.
void UpdaterWorker::failReported(
    const QString &stage, const QString &message, const QString &file, const QString &error, const QString &detail)
{
    if (!interruptionRequested())
        sendErrorReport(baseUrl, stage, message, file, -1, 0, detail);
    fail(error);
}
