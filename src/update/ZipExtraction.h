#pragma once

#include <QByteArray>
#include <QString>

// Unpacking of the full-client archive. Both entry points run the same code on the opened archive;
// any thread, blocking. The calling thread reads the archive while a few threads of the extraction's
// own, one per core, inflate and write; all of them have ended when the call returns. Every entry
// lands under targetFolder as if unpacked one after the other in archive order:
// a top folder that all file entries share is dropped, backslashes in names count as slashes, an
// entry that would leave targetFolder (a ".." climb, an absolute name, a drive or device prefix)
// fails the whole extraction, and so does an entry whose data or CRC is damaged or that inflates past
// its declared size. Entries never become links. Before the first byte is written every name is
// checked (containment, and names Windows can hold: isWindowsSafeName per segment) and the declared
// sizes together are compared with the free space of targetFolder's volume; failing either writes
// nothing. On a later false, the entries before the first that failed in archive order stay, nothing
// of those after it; the caller clears targetFolder. When the calling thread's interruption is
// requested, the extraction gives up between entries (and between blocks of an entry too big to
// inflate in memory), once the entries already being inflated are done.

// The archive in a file: what the installation runs on the downloaded "client.zip". detail, when
// given, receives "necessario=N livre=M" (bytes) when the archive does not fit on the volume.
bool extractArchive(const QString &archivePath, const QString &targetFolder, QString *detail = nullptr);

// The archive in memory, for tests and fuzzing of the very same extraction.
bool extractArchiveFromMemory(const QByteArray &archiveBytes, const QString &targetFolder);
