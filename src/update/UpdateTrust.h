#pragma once

#include "update/UpdateSignature.h"

#include <QByteArray>
#include <QString>

// Which keys this launcher trusts for the update, and where it keeps a rotation's keys. Without a
// pinned key the run takes unsigned answers and none of this touches the disk.

// The pinned key in use (raw): the build's, or the one a test set; empty when updates go unsigned.
QByteArray activeUpdatePublicKey();

// For tests only. Pins this raw key as the build setting would; empty restores the build's.
void setPinnedUpdatePublicKeyForTesting(const QByteArray &key);

// data + "/.quillmere_update_keys": three base64 lines, the pinned key, the current one and the next
// one (empty while no rotation runs).
QString updateKeysFilePath();

// The keys the state file holds when its first line names the pinned key (a file a build with
// another key left counts for nothing), else the pinned key alone.
UpdateKeys loadUpdateKeys();

// Writes keys through a temporary file, as the revision file is; false when that failed.
bool saveUpdateKeys(const UpdateKeys &keys);
