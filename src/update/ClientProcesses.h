#pragma once

#include <QString>

// Ends every running process named executableName (any case) whose executable is exactly
// expectedPath, waiting up to 3000 ms for each. True when none is left and nothing failed; each
// failure is reported to baseUrl. Worker thread.
bool terminateClientProcesses(const QString &baseUrl, const QString &executableName, const QString &expectedPath);

// Tests shorten the wait for each ended process; 0 or less restores 3000 ms.
void setClientWaitLimitForTesting(int milliseconds);

// Backslashes as slashes, a leading long-path prefix dropped, then cleaned like QDir::cleanPath.
QString normalizeProcessPath(const QString &path);
