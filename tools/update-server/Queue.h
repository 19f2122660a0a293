#pragma once

#include "Repository.h"

#include <QJsonArray>
#include <QJsonObject>

// What brings a client holding `from` to `to`: the files to download ("atualizar", objects with
// path, crc32 and size) and what to delete ("apagar": file paths as strings, folders as objects
// with "type" "dir"). Folder removals name only the topmost folder that goes; a file that turns
// into a folder is removed by a folder entry, because the launcher deletes folders before it
// downloads and files after.
void diffSnapshots(const Snapshot &from, const Snapshot &to, QJsonArray *atualizar, QJsonArray *apagar);

// Every file of the snapshot, for the repair manifest.
QJsonArray manifestOf(const Snapshot &snapshot);
