#pragma once

#include "update/UpdateCallbacks.h"

#include <QString>

// Downloads baseUrl + "/fullclient/" + version + ".zip" into "client.zip" (working directory).
bool downloadFullClient(const QString &baseUrl, ProgressCallback progress, TextCallback megabytes);

// Unpacks the archive into data/.client_full_new and swaps it in for data/client.
bool installFullClient(const QString &archivePath);

// Unpacks every entry under targetFolder, dropping a common top folder; fails on an entry leaving it.
bool extractArchive(const QString &archivePath, const QString &targetFolder);
