/*
 * Starts the game client picked in the launcher's selector and closes the launcher once the client
 * runs detached. When the executable is missing or will not start, it sends a report to the error
 * service and shows a message box instead.
 */
#include "launcher/VexelQuillmere.h"

#include "service/DataFolder.h"
#include "service/ErrorReport.h"

#include <QFile>
#include <QMessageBox>
#include <QProcess>

void VexelQuillmere::on_btnPlay_clicked()
{
    // Data folder = launcher root + "/data"; tests point it at a temporary tree.
    const QString clientFolder = clientFolderPath();
    // Selector index 0 picks dx.exe and any other index picks gl.exe; the name is appended to the
    // folder path as it stands.
    const QString executable
        = clientFolder + (ui.selectClient->currentIndex() == 0 ? QStringLiteral("dx.exe") : QStringLiteral("gl.exe"));

    if (!QFile::exists(executable)) {
        sendErrorReport(serviceAddress(), QStringLiteral("client_start"),
            QStringLiteral("Executável do cliente não encontrado."), executable, -1, 0, QString());
        QMessageBox::critical(this, QStringLiteral("Erro"), QStringLiteral("Client não encontrado:\n") + executable,
            QMessageBox::Ok, QMessageBox::NoButton);
        return;
    }

    // The client runs detached, with its own folder as working directory, so it keeps running
    // after the launcher closes.
    if (QProcess::startDetached(executable, QStringList(), clientFolder)) {
        close();
        return;
    }
    sendErrorReport(serviceAddress(), QStringLiteral("client_start"),
        QStringLiteral("QProcess::startDetached falhou ao iniciar o cliente."), executable, -1, 0, QString());
    QMessageBox::critical(this, QStringLiteral("Erro"), QStringLiteral("Não foi possível iniciar o cliente."),
        QMessageBox::Ok, QMessageBox::NoButton);
}
