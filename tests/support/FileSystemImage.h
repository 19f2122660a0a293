#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

// A real file system of another kind, mounted by a test into a temporary folder and unmounted (and
// its loop device and image released) when the object goes. Needs root; the kinds that live in an
// image need /dev/loop-control and, through FUSE, /dev/fuse. mount() says why it could not, for QSKIP.
class FileSystemImage
{
public:
    enum class Kind {
        Tmpfs, // in memory, of a fixed size: a small volume to fill
        ExFat, // case-insensitive, through exfat-fuse
        Ntfs, // Windows name rules, through ntfs-3g -o windows_names; case-sensitive there, unlike on Windows
    };

    FileSystemImage() = default;
    ~FileSystemImage();
    FileSystemImage(const FileSystemImage &) = delete;
    FileSystemImage &operator=(const FileSystemImage &) = delete;

    // Makes a volume of sizeBytes and mounts it; false with the reason in why.
    bool mount(Kind kind, qint64 sizeBytes, QString *why);
    void unmount();

    // The mounted volume's root folder; empty when nothing is mounted.
    QString path() const { return m_mounted ? m_mountPoint : QString(); }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_mountPoint;
    QString m_loopDevice;
    bool m_mounted = false;
};
