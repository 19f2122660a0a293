#pragma once

#include "UpdateCallbacks.h"

#include <QString>

// Brings the client to the server's revision (normal or integrity mode). True when the revision file
// names the server's revision; false after a logged and reported failure. Worker thread.
bool runIncrementalUpdate(const QString &baseUrl, ProgressCallback progress, TextCallback files,
                          TextCallback megabytes, TextCallback status);

// True when the arguments hold "--repair" or "--verify" as a whole argument, in any case.
bool integrityModeRequested();
