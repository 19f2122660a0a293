#pragma once

#include <QByteArray>
#include <QString>

// Writes bytes to a file, making its folder first; a failure fails the running test.
void writeFile(const QString &path, const QByteArray &bytes);

// Writes bytes to a file, making its folder first; false when anything fails, for the caller to check.
bool tryWriteFile(const QString &path, const QByteArray &bytes);

// Whether the file system holding folder ignores the case of names (exFAT, NTFS as Windows mounts it).
// The engine suites also run with their temporary folders on such volumes (tests/update/volumes.cmake).
bool ignoresCase(const QString &folder);

// Whether the file system holding folder can hold symbolic links (exFAT cannot).
bool holdsSymlinks(const QString &folder);

// The file's bytes, or "<missing>" when it cannot be read.
QByteArray readFile(const QString &path);

// Byte-at-a-time CRC-32 (reflected polynomial 0xEDB88320) as eight upper-case hex digits,
// independent of the code under test.
QString referenceCrc(const QByteArray &bytes);
