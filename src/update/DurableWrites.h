#pragma once

#include <QString>

// Puts what was written on the volume that holds path onto the disk, before a state file vouches for
// it: after a power cut the revision (or version) file must never be newer than the client files it
// describes. One volume-wide flush (syncfs on Linux) costs about the same as the last file's flush,
// where a flush per file would dominate an update of thousands of small files. Elsewhere it falls back
// to a system-wide sync on other Unix systems; on Windows nothing is flushed yet (false). Worker
// thread, blocking; false when the flush failed.
bool flushVolumeOf(const QString &path);
