#pragma once

#include <QString>

// Where the launcher keeps its data, and the two small state readers that error reports need.
// Plain functions without state; any thread.

// Launcher root + "/data", the launcher root being the parent of the executable's folder.
QString dataFolderPath();

// Tests point the data folder elsewhere; an empty path restores the real rule.
void setDataFolderPathForTesting(const QString &path);

// The installed full-client version from data + "/client/version", trimmed; empty when unreadable.
QString readLocalVersion();

// data + "/.quillmere_revision".
QString revisionFilePath();

// The stored revision, or -1 when the file is missing, unreadable, negative or not a number.
qint64 readLocalRevision();
