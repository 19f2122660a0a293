#pragma once

#include "update/DiskSpace.h"
#include "update/UpdateCallbacks.h"
#include "update/UpdateSignature.h"

#include <QString>

#include <optional>

// Downloads baseUrl + "/fullclient/" + version + ".zip", with the server's version fetched afresh,
// into "client.zip" in the working directory. progress stays at 99 or below during the transfer and
// gets 100 once the archive is complete; megabytes gets "received/announced" texts ending in "MBs".
// True when the archive is complete; a failed transfer leaves no archive. Worker thread, blocking.
bool downloadFullClient(const QString &baseUrl, ProgressCallback progress, TextCallback megabytes);

// The same. A network failure is tried again, continuing the archive (ResumableTransfer), as is a
// partial archive a stopped run left of the same address and size; the partial archive stays when
// the transfer is interrupted. An archive whose announced size does not fit the free space where it
// is written is not written at all; shortfall, when given, then says by how much.
bool downloadFullClient(
    const QString &baseUrl, ProgressCallback progress, TextCallback megabytes, std::optional<DiskShortfall> *shortfall);

// The same for a launcher with a pinned key: the archive is manifest's version, whose size and SHA-256
// (computed while it is written, resuming over the bytes a stopped run kept) it must have. An archive
// that has not fails, is removed, and leaves "esperado=… recebido=…" in hashMismatch.
bool downloadFullClient(const QString &baseUrl, const SignedVersion &manifest, ProgressCallback progress,
    TextCallback megabytes, std::optional<DiskShortfall> *shortfall, QString *hashMismatch);

// While the archive downloads (when the data folder exists and the server announces its length), its
// entries are already unpacked into a fresh data/.client_full_new (ZipStreaming.h); a download that
// fails removes that folder again.

// Unpacks the archive into data/.client_full_new and swaps it in for data/client as a whole. True
// when the new client is in place; on false the previous client stays (or, should even the rename
// back fail, survives as data/.client_full_backup for the next installation to restore). The entries
// the download of archivePath unpacked ahead are kept when its central directory agrees with every
// one of them; otherwise the finished file is unpacked afresh. Worker thread, blocking.
bool installFullClient(const QString &archivePath);

// The same; detail, when given, receives the technical detail of a failure that has one (an archive
// that does not fit the volume: "necessario=N livre=M").
bool installFullClient(const QString &archivePath, QString *detail);

// A client stranded between the installation's two renames (no data/client, a data/.client_full_backup
// folder) is moved back to data/client. True when it was. Worker thread.
bool restoreStrandedClient();

// For tests only. True when the last installFullClient kept what was unpacked while the archive
// downloaded.
bool installationUnpackedWhileDownloadingForTesting();
