#include "update/UpdaterWorker.h"

#include "service/DataFolder.h"
#include "service/ErrorReport.h"
#include "service/Interruption.h"
#include "update/ClientProcesses.h"
#include "update/FullClient.h"
#include "update/IncrementalUpdate.h"
#include "update/UpdateState.h"
#include "update/VersionCheck.h"

#include <QFile>

namespace {

const QString waitingPicture = QStringLiteral(":/Animated/Assets_FLINTOR_WAITING.gif");
const QString workingPicture = QStringLiteral(":/Animated/Assets_FLINTOR.gif");
const QString sadPicture = QStringLiteral(":/Animated/Assets_FLINTOR_SAD.gif");

// A run stopped on request is not a server-side fault: nothing is reported for it.
void reportUnlessInterrupted(const QString &baseUrl, const QString &stage, const QString &message, const QString &file)
{
    if (interruptionRequested())
        return;
    sendErrorReport(baseUrl, stage, message, file, -1, 0, QString());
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
    // Each callable emits one signal of this worker on the thread that calls it.
    const ProgressCallback progress = [this](int value) { emit progressChanged(value); };
    const TextCallback files = [this](const QString &text) { emit filesChanged(text); };
    const TextCallback megabytes = [this](const QString &text) { emit mbChanged(text); };
    const TextCallback status = [this](const QString &text) { emit statusChanged(text); };

    const auto fail = [this](const QString &error) {
        emit imageChanged(sadPicture);
        emit finished(false, error);
    };

    if (!closeRunningClients(baseUrl)) {
        fail(QStringLiteral("Não foi possível encerrar dx.exe/gl.exe. Feche o jogo e tente novamente."));
        return;
    }

    const bool integrityMode = integrityModeRequested();

    const bool present = isClientPresent();
    const QString remote = fetchRemoteVersion(baseUrl).trimmed();
    const QString local = readLocalVersion().trimmed();

    const bool fullInstall
        = !present || (!remote.isEmpty() && QString::compare(remote, local, Qt::CaseInsensitive) != 0);

    if (!fullInstall) {
        emit statusChanged(integrityMode ? QStringLiteral("Verificando Integridade...")
                                         : QStringLiteral("Consultando Atualizações..."));
        emit imageChanged(integrityMode ? workingPicture : waitingPicture);
        if (!runIncrementalUpdate(baseUrl, progress, files, megabytes, status)) {
            fail(QStringLiteral("Não foi possível aplicar a atualização."));
            return;
        }
        emit progressChanged(100);
        emit imageChanged(waitingPicture);
        emit finished(true, QString());
        return;
    }

    const bool newFull = present;
    emit statusChanged(newFull ? QStringLiteral("Nova Versão Completa...") : QStringLiteral("Verificando Versão..."));

    if (remote.isEmpty()) {
        reportUnlessInterrupted(baseUrl, QStringLiteral("fullclient_version"),
            QStringLiteral("Não foi possível consultar version.quillmere/version.element."), QString());
        fail(QStringLiteral("Não foi possível consultar a versão do cliente."));
        return;
    }

    emit imageChanged(workingPicture);
    emit statusChanged((newFull ? QStringLiteral("Baixando cliente completo") : QStringLiteral("Baixando cliente"))
        + QStringLiteral("\nfullclient/%1.zip").arg(remote));

    if (!downloadFullClient(baseUrl, progress, megabytes)) {
        reportUnlessInterrupted(baseUrl, QStringLiteral("fullclient_download"),
            QStringLiteral("Falha ao baixar o pacote completo do cliente."), remote + QStringLiteral(".zip"));
        fail(QStringLiteral("Não foi possível baixar o cliente completo. Tente novamente."));
        return;
    }

    emit statusChanged(QStringLiteral("Instalando Cliente Completo..."));
    const QString archive = clientArchiveName();
    if (!installFullClient(archive)) {
        reportUnlessInterrupted(baseUrl, QStringLiteral("fullclient_extract"),
            QStringLiteral("Falha ao extrair/substituir o cliente completo."), archive);
        fail(QStringLiteral(
            "Não foi possível instalar o cliente completo. O cliente anterior foi preservado quando possível."));
        return;
    }

    QFile::remove(archive);
    // The old revision goes before the new version is recorded: a stop in between then leads to a
    // clean full installation, never to the old client's queue applied to the new client.
    QFile::remove(revisionFilePath());
    writeLocalVersion(remote);

    emit statusChanged(QStringLiteral("Aplicando Atualizações Recentes..."));
    if (!runIncrementalUpdate(baseUrl, progress, files, megabytes, status)) {
        fail(QStringLiteral("Cliente completo instalado, mas não foi possível aplicar as atualizações recentes."));
        return;
    }
    emit progressChanged(100);
    emit imageChanged(waitingPicture);
    emit statusChanged(QStringLiteral("Cliente Atualizado"));
    emit finished(true, QString());
}
