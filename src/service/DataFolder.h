#pragma once

#include <QString>
#include <QStringList>

// Where the launcher keeps its data, every name inside the data folder, and the two small state
// readers that error reports need. Plain functions without state; any thread.

// Launcher root + "/data", the launcher root being the parent of the executable's folder.
QString dataFolderPath();

// Tests point the data folder elsewhere; an empty path restores the real rule.
void setDataFolderPathForTesting(const QString &path);

// The client folder, data + "/client/", with its trailing slash; clientFilePath(name) is that + name.
QString clientFolderPath();
QString clientFilePath(const QString &name);

// The installed full-client version file, data + "/client/version".
QString localVersionFilePath();

// The installed full-client version from the version file, trimmed; empty when unreadable.
QString readLocalVersion();

// data + "/.quillmere_revision".
QString revisionFilePath();

// The stored revision, or -1 when the file is missing, unreadable, negative or not a number.
qint64 readLocalRevision();

// data + "/.quillmere_updating": present while an update may have left client files inconsistent
// (written before the first client file changes, removed once a run succeeds), so that a launcher
// killed mid-update still keeps Play off at its next start.
QString unfinishedUpdateMarkerPath();
bool isUnfinishedUpdateMarked();

// data + "/.quillmere_resume": names the one partial download (a ".update.part" file or the archive)
// that a stopped or killed run left, so that the next attempt at the same file may continue it.
QString resumeRecordPath();

// The three state files of earlier launchers, never read, removed by a successful update run:
// data + "/.quillmere_manifest.json", "/.quillmere_manifest.hash" and "/.crc_cache.json".
QStringList legacyStateFilePaths();

// Folder names inside the data folder, for the full installation's swap by relative rename: the
// client folder ("client"), the new client while it is unpacked (".client_full_new") and the old one
// while the new one moves in (".client_full_backup").
QString clientFolderName();
QString newClientFolderName();
QString clientBackupFolderName();

// data + "/news/news-content.xml": the news and slides the window shows; the slide pictures lie beside it.
QString newsFilePath();

// The downloaded full-client archive, "client.zip": a bare name, so it lies in the working directory.
QString clientArchiveName();
