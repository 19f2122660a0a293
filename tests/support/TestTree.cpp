/*
 * File helpers for tests: writing files with their folders made first, probing whether the file
 * system under a folder ignores name case or holds symbolic links, reading a file with a visible
 * marker when it cannot be read, and a table-driven CRC-32 computed here for checking results.
 */
#include "TestTree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // QVERIFY2 and QCOMPARE return from this void function when they fail, so a failed open skips
    // the write and marks the running test failed.
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

bool tryWriteFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // Short-circuits: a failed open, a short write or a failed flush each give false.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() && file.flush();
}

// Both probe in a folder of their own inside folder, removed again at once.
bool ignoresCase(const QString &folder)
{
    QTemporaryDir probe(folder + QStringLiteral("/case-probe-XXXXXX"));
    // Only names differing in case: finding "pROBE" after writing "Probe" means lookups ignore
    // case. The probe folder goes away when it leaves scope.
    return probe.isValid() && tryWriteFile(probe.filePath(QStringLiteral("Probe")), QByteArray())
        && QFileInfo::exists(probe.filePath(QStringLiteral("pROBE")));
}

bool holdsSymlinks(const QString &folder)
{
    QTemporaryDir probe(folder + QStringLiteral("/link-probe-XXXXXX"));
    // The link points at the probe folder itself and is removed with it.
    return probe.isValid() && QFile::link(probe.path(), probe.filePath(QStringLiteral("link")));
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

QString referenceCrc(const QByteArray &bytes)
{
    quint32 table[256];
    for (quint32 i = 0; i < 256; ++i) {
        quint32 c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    quint32 crc = 0xFFFFFFFFu;
    for (const char b : bytes)
        crc = (crc >> 8) ^ table[(crc ^ quint8(b)) & 0xFF];
    return QStringLiteral("%1").arg(crc ^ 0xFFFFFFFFu, 8, 16, QLatin1Char('0')).toUpper();
}
