/*
 * Finds running processes by executable name, checks each one's full executable path against the
 * expected one, then kills each match and waits for it to end. A failed step is sent as an error
 * report with its stage name and an error code, and the loop moves on to the next process. The
 * result is true only when no step failed. The wait limit sits in an atomic, so tests can change
 * it from another thread.
 */
#include "update/ClientProcesses.h"

#include "service/ErrorReport.h"
#include "service/LauncherLog.h"
#include "update/private/ProcessControl.h"

#include <QAtomicInt>
#include <QDir>
#include <QFileInfo>

namespace {

constexpr int defaultWaitLimitMs = 3000;
// What the wait reports as its error code when the limit passes (the Windows WAIT_TIMEOUT value,
// which the report receivers already know).
constexpr int waitTimedOutCode = 258;
constexpr int waitFailedCode = -1;

QAtomicInt g_waitLimitMs { defaultWaitLimitMs };

void report(const QString &baseUrl, const QString &stage, const QString &message, const QString &executableName,
    int errorCode, const QString &detail)
{
    sendErrorReport(baseUrl, stage, message, executableName, -1, errorCode, detail);
}

QString pidDetail(uint32_t pid)
{
    return QStringLiteral("PID=%1").arg(pid);
}

// An empty path never matches, so an empty canonicalFilePath (for a path that does not exist)
// cannot match an empty actual path.
bool samePath(const QString &a, const QString &b)
{
    return !a.isEmpty() && QString::compare(a, b, Qt::CaseInsensitive) == 0;
}

} // namespace

void setClientWaitLimitForTesting(int milliseconds)
{
    g_waitLimitMs.storeRelaxed(milliseconds > 0 ? milliseconds : defaultWaitLimitMs);
}

QString normalizeProcessPath(const QString &path)
{
    QString text = path;
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // For example, \\?\C:\x\y.exe becomes //?/C:/x/y.exe after the replace, then C:/x/y.exe.
    if (text.startsWith(QLatin1String("//?/")))
        text.remove(0, 4);
    return QDir::cleanPath(text);
}

bool terminateClientProcesses(const QString &baseUrl, const QString &executableName, const QString &expectedPath)
{
    std::vector<ProcessControl::ProcessInfo> processes;
    // Without a process list nothing can be checked, so the whole call fails at once.
    if (!ProcessControl::listProcesses(processes)) {
        report(baseUrl, QStringLiteral("process_scan"), QStringLiteral("Falha ao enumerar processos do Windows."),
            executableName, ProcessControl::lastError(), QString());
        return false;
    }

    // The path is normalized both before QFileInfo sees it and after absoluteFilePath, so both
    // expected forms have the same cleaned, slash-separated shape as the actual one.
    const QFileInfo expectedInfo(normalizeProcessPath(expectedPath));
    const QString expected = normalizeProcessPath(expectedInfo.absoluteFilePath());
    // The kernel reports the executable with every symbolic link resolved, so a data folder reached
    // through a link is matched by its resolved form too.
    const QString expectedResolved = normalizeProcessPath(expectedInfo.canonicalFilePath());
    const int waitLimitMs = g_waitLimitMs.loadRelaxed();

    bool ok = true;
    for (const ProcessControl::ProcessInfo &info : processes) {
        // The name test comes first, so only processes with the right name are opened.
        if (QString::compare(QString::fromStdString(info.fileName), executableName, Qt::CaseInsensitive) != 0)
            continue;

        ProcessControl::Process process;
        if (!ProcessControl::openProcess(info.pid, process)) {
            report(baseUrl, QStringLiteral("process_open"),
                QStringLiteral("Não foi possível abrir o cliente em execução para encerrá-lo."), executableName,
                ProcessControl::lastError(), pidDetail(info.pid));
            ok = false;
            continue;
        }

        std::string rawPath;
        if (!process.executablePath(rawPath)) {
            // The error is read before waitForEnd runs, so the report carries the path query's
            // error.
            const int error = ProcessControl::lastError();
            // It ended on its own since the listing: nothing left to do for it.
            if (process.waitForEnd(0) == ProcessControl::WaitResult::Ended)
                continue;
            report(baseUrl, QStringLiteral("process_query"),
                QStringLiteral("Encontrou dx.exe/gl.exe, mas não conseguiu confirmar que pertence ao cliente."),
                executableName, error, pidDetail(info.pid));
            ok = false;
            continue;
        }

        const QString actual = normalizeProcessPath(QString::fromStdString(rawPath));
        // Both comparisons ignore case: one against the absolute form of the expected path, one
        // against its link-resolved form.
        if (!samePath(actual, expected) && !samePath(actual, expectedResolved))
            continue; // same name, someone else's program

        if (!process.kill()) {
            report(baseUrl, QStringLiteral("process_terminate"),
                QStringLiteral("Não foi possível encerrar o cliente em execução."), executableName,
                ProcessControl::lastError(), pidDetail(info.pid));
            ok = false;
            continue;
        }

        // A kill counts as done only once the process has ended within the limit. TimedOut reports
        // 258 and any other result reports -1.
        const ProcessControl::WaitResult waited = process.waitForEnd(waitLimitMs);
        if (waited == ProcessControl::WaitResult::Ended) {
            writeLogLine(QStringLiteral("PROCESSO ENCERRADO: %1 PID=%2").arg(executableName).arg(info.pid));
        } else {
            report(baseUrl, QStringLiteral("process_wait"),
                QStringLiteral("O processo recebeu ordem para fechar, mas não terminou dentro do limite."),
                executableName, waited == ProcessControl::WaitResult::TimedOut ? waitTimedOutCode : waitFailedCode,
                pidDetail(info.pid));
            ok = false;
        }
    }
    return ok;
}
