#pragma once

#include "service/DataFolder.h"

#include <QString>

// Stores the revision in decimal; false for a negative revision or a failed write (the old file stays).
bool saveLocalRevision(qint64 revision);

// Writes through a temporary file beside the target and commits it in one step.
bool writeTextFileAtomically(const QString &path, const QString &content);

// Writes the unfinished-update marker (empty, committed); false when it could not be written.
bool markUpdateUnfinished();

// Removes the marker; true when it is gone.
bool clearUnfinishedUpdateMark();
