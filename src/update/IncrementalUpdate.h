#pragma once

#include "update/UpdateCallbacks.h"

#include <QString>

// Brings the client to the server's revision (normal or integrity mode). Worker thread, blocking.
// True when the revision file names the server's revision; false after a failure that was logged
// and reported, except for a revision that could not be saved when there was nothing to do, which
// ends quietly. updateIncomplete is cleared at the start and on success, and stays set after an
// invalid queue and after any failure once files began to change. When the thread's interruption
// is requested, the current transfer or checksum gives up and the run returns false soon after,
// leaving what was already done and no temporary file.
bool runIncrementalUpdate(
    const QString &baseUrl, ProgressCallback progress, TextCallback files, TextCallback megabytes, TextCallback status);

// True when the arguments hold "--repair" or "--verify" as a whole argument, in any case.
bool integrityModeRequested();
