#pragma once

#include <QString>

#include <memory>

// Unpacking of the full-client archive while it is still downloading. A zip lays out each entry's
// local header and data ahead of the central directory, so an archive written front to back can be
// unpacked as its bytes arrive; the central directory, which alone decides what the archive holds,
// comes last and is checked against what was unpacked once the download is complete.
//
// The follower never decides about the archive: it either ends with targetFolder holding exactly
// what extractArchive would have made of the finished file, or it gives up, and the installation
// then runs extractArchive from a clean folder. It gives up on anything it does not expect: encrypted
// entries, data descriptors, methods other than stored and deflate, bytes between entries, a name
// extractArchive would refuse, entries whose top folder breaks the common root the first file
// entry suggested, an entry that fails its CRC or size, too little room on the volume for the rest
// of the archive, the transfer starting over, and a central directory that disagrees in anything
// (count, order, names, sizes, CRC-32, method, local header offsets).
class ArchiveFollower
{
public:
    // Starts a thread of its own (and the inflater pool) that reads archivePath as the transfer
    // writes it and unpacks into targetFolder, which must exist and be empty. Worker thread.
    ArchiveFollower(const QString &archivePath, const QString &targetFolder);
    // Gives up if not finished and waits for the threads. What targetFolder holds is the caller's.
    ~ArchiveFollower();

    ArchiveFollower(const ArchiveFollower &) = delete;
    ArchiveFollower &operator=(const ArchiveFollower &) = delete;

    // The transfer's side, on the worker thread, in the transfer's own order.
    // An answer was accepted that keeps the first kept bytes of the file and rewrites the rest.
    void answerAccepted(qint64 kept);
    // The file holds its first inFile bytes, of whole (0 when the length is unknown).
    void bytesWritten(qint64 inFile, qint64 whole);
    // The file is complete and holds size bytes.
    void transferComplete(qint64 size);
    // Gives up at once; targetFolder is emptied (removed) by the follower's thread.
    void abandon();

    // Worker thread. Waits for the follower's end; true when targetFolder holds the whole archive
    // and its central directory agrees with every entry unpacked. False when it gave up, or when the
    // worker thread's interruption is requested meanwhile (then it gives up). Call after
    // transferComplete.
    bool finish();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
