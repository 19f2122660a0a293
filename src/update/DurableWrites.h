#pragma once

#include <QString>

// Puts what was written on the volume that holds path onto the disk, before a state file vouches for
// it: after a power cut the revision (or version) file must never be newer than the client files it
// describes. One volume-wide flush (syncfs on Linux) costs about the same as the last file's flush,
// where a flush per file would dominate an update of thousands of small files. Other Unix systems fall
// back to a system-wide sync; Windows, where a volume flush needs administrator rights, flushes each
// file under path that this process wrote. Worker thread, blocking; false when the flush failed.
bool flushVolumeOf(const QString &path);
