/*
 * Creates and mounts test volumes by running system tools. A tmpfs is mounted directly. exFAT and
 * NTFS go through an image file in a temporary folder that is attached to a loop device,
 * formatted, and mounted through FUSE. mount() first releases whatever an earlier call left, and
 * puts a reason into why on every failure. unmount() undoes the steps in reverse: unmount the
 * volume, detach the loop device, then delete the temporary folder together with the image. The
 * destructor relies on it.
 */
#include "FileSystemImage.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

namespace {

bool runTool(const QString &program, const QStringList &arguments, QString *output, QString *why)
{
    // Merged channels let a failure message carry the tool's error output. A 60-second timeout, a
    // crash or a nonzero exit code all count as failure.
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        if (why)
            *why = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(" failed: ")
                + QString::fromLocal8Bit(process.readAll()).trimmed();
        return false;
    }
    if (output)
        *output = QString::fromLocal8Bit(process.readAll()).trimmed();
    return true;
}

bool haveTool(const QString &name, QString *why)
{
    // The sbin folders are searched too, since formatting and loop tools often live there outside
    // PATH.
    if (!QStandardPaths::findExecutable(name).isEmpty()
        || !QStandardPaths::findExecutable(name, { QStringLiteral("/usr/sbin"), QStringLiteral("/sbin") }).isEmpty())
        return true;
    if (why)
        *why = name + QStringLiteral(" is not installed (scripts/install-deps)");
    return false;
}

} // namespace

FileSystemImage::~FileSystemImage()
{
    unmount();
}

bool FileSystemImage::mount(Kind kind, qint64 sizeBytes, QString *why)
{
    unmount();
    // The root check comes first, so nothing is created on a machine where mounting cannot work.
    if (geteuid() != 0) {
        *why = QStringLiteral("mounting a file system needs root");
        return false;
    }
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid()) {
        *why = QStringLiteral("no temporary folder");
        return false;
    }
    // The mount point and the image both live inside the temporary folder, so resetting m_dir
    // removes both.
    m_mountPoint = m_dir->filePath(QStringLiteral("volume"));
    QDir().mkpath(m_mountPoint);

    if (kind == Kind::Tmpfs) {
        // The tmpfs size is given in bytes, so a sizeBytes of 1048576 becomes "size=1048576".
        if (!runTool(QStringLiteral("mount"),
                { QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                    QStringLiteral("size=%1").arg(sizeBytes), QStringLiteral("tmpfs"), m_mountPoint },
                nullptr, why))
            return false;
        m_mounted = true;
        return true;
    }

    if (!QFile::exists(QStringLiteral("/dev/loop-control")) || !QFile::exists(QStringLiteral("/dev/fuse"))) {
        *why = QStringLiteral("this machine has no /dev/loop-control or no /dev/fuse");
        return false;
    }
    const QString format = kind == Kind::ExFat ? QStringLiteral("mkfs.exfat") : QStringLiteral("mkntfs");
    const QString mounter = kind == Kind::ExFat ? QStringLiteral("mount.exfat-fuse") : QStringLiteral("ntfs-3g");
    if (!haveTool(format, why) || !haveTool(mounter, why) || !haveTool(QStringLiteral("losetup"), why))
        return false;

    const QString image = m_dir->filePath(QStringLiteral("volume.img"));
    QFile file(image);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(sizeBytes)) {
        *why = QStringLiteral("cannot make the image: ") + file.errorString();
        return false;
    }
    file.close();
    // With -f --show, losetup picks a free loop device and prints its path. runTool stores it
    // trimmed in m_loopDevice so unmount can detach it later.
    if (!runTool(
            QStringLiteral("losetup"), { QStringLiteral("-f"), QStringLiteral("--show"), image }, &m_loopDevice, why))
        return false;
    const QStringList formatArguments = kind == Kind::ExFat
        ? QStringList { m_loopDevice }
        : QStringList { QStringLiteral("-Q"), QStringLiteral("-F"), m_loopDevice };
    QStringList mountArguments { m_loopDevice, m_mountPoint };
    if (kind == Kind::Ntfs)
        mountArguments << QStringLiteral("-o") << QStringLiteral("windows_names");
    if (!runTool(format, formatArguments, nullptr, why) || !runTool(mounter, mountArguments, nullptr, why)) {
        // m_mounted is still false here, so unmount only detaches the loop device and removes the
        // folder.
        unmount();
        return false;
    }
    m_mounted = true;
    return true;
}

void FileSystemImage::unmount()
{
    if (m_mounted) {
        // A lazy unmount still detaches a volume that a failed test left a file open on.
        if (!runTool(QStringLiteral("umount"), { m_mountPoint }, nullptr, nullptr))
            runTool(QStringLiteral("umount"), { QStringLiteral("-l"), m_mountPoint }, nullptr, nullptr);
        m_mounted = false;
    }
    if (!m_loopDevice.isEmpty()) {
        runTool(QStringLiteral("losetup"), { QStringLiteral("-d"), m_loopDevice }, nullptr, nullptr);
        m_loopDevice.clear();
    }
    // Deleting the folder also deletes the image. path() is empty from here on.
    m_dir.reset();
}
