#pragma once

#include <QString>

// Ends every running process named executableName (any case) whose executable is exactly
// expectedPath, waiting up to 3000 ms for each. True when none is left and nothing failed; each
// failure is reported to baseUrl. Worker thread.
bool terminateClientProcesses(const QString &baseUrl, const QString &executableName, const QString &expectedPath);
