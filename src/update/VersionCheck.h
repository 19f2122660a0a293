#pragma once

#include "service/DataFolder.h"

#include <QString>

// True when data/client/dx.exe or data/client/gl.exe exists (anything by that name).
bool isClientPresent();

// Replaces data/client/version with the given (already trimmed) version; silent on failure.
void writeLocalVersion(const QString &version);

// The server's full-client version: "/version.quillmere", else "/version.element"; empty when neither
// gives a non-blank text. Blocks for up to two requests.
QString fetchRemoteVersion(const QString &baseUrl);
