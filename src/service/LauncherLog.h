#pragma once

#include <QString>

// Appends "[dd/MM/yyyy HH:mm:ss] message" to "launcher.log" in the working directory. Silent on failure.
void writeLogLine(const QString &message);
