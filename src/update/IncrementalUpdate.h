#pragma once

#include "update/UpdateCallbacks.h"

#include <QString>

// Brings the client to the server's revision (normal or integrity mode). Worker thread, blocking.
// True when the revision file names the server's revision; false after a failure that was logged
// and reported, except for a revision that could not be saved when there was nothing to do, which
// ends quietly. updateIncomplete is cleared at the start and on success, and stays set after an
// invalid queue and after any failure once files began to change. When the thread's interruption
// is requested, the current transfer or checksum gives up and the run returns false soon after,
// leaving what was already done; the part file of the transfer in flight stays, for the next run to
// continue. Before the first change, files already in place are marked to be skipped (they count as
// downloaded), and the bytes still to fetch are checked against the free space of the data folder's
// volume: a shortfall fails as "espaco_insuficiente" with nothing changed. With a pinned update key
// each queue answer must pass the signature checks (UpdateSignature.h) before it is read, failing at
// the check's own stage with nothing changed, and each file must also match its signed SHA-256.
bool runIncrementalUpdate(
    const QString &baseUrl, ProgressCallback progress, TextCallback files, TextCallback megabytes, TextCallback status);

// The same; playerMessage, when given, receives the text for the player of a failure that has its
// own (the update does not fit on the disk), and stays untouched otherwise.
bool runIncrementalUpdate(const QString &baseUrl, ProgressCallback progress, TextCallback files, TextCallback megabytes,
    TextCallback status, QString *playerMessage);

// True when the arguments hold "--repair" or "--verify" as a whole argument, in any case.
bool integrityModeRequested();
