// The state files the launcher reads back from the data folder: the revision file and the installed
// client's version file, both possibly edited by hand or cut short by a crash. Whatever they hold,
// the readers give a value the writers can store and read back unchanged.

#include "FuzzCheck.h"

#include "service/DataFolder.h"
#include "update/StateFiles.h"
#include "update/VersionCheck.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

std::unique_ptr<QTemporaryDir> sandbox;

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate), file.errorString());
    FUZZ_CHECK(file.write(bytes) == bytes.size(), file.errorString());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sandbox = std::make_unique<QTemporaryDir>();
    if (!sandbox->isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        std::abort();
    }
    setDataFolderPathForTesting(sandbox->path() + QStringLiteral("/data"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));

    writeFile(revisionFilePath(), bytes);
    const qint64 revision = readLocalRevision();
    FUZZ_CHECK(revision >= -1, QString::number(revision));
    if (revision >= 0) {
        FUZZ_CHECK(saveLocalRevision(revision), revisionFilePath());
        QFile saved(revisionFilePath());
        FUZZ_CHECK(saved.open(QIODevice::ReadOnly), saved.errorString());
        FUZZ_CHECK(saved.readAll() == QByteArray::number(revision), QString::number(revision));
        FUZZ_CHECK(readLocalRevision() == revision, QString::number(revision));
    }

    writeFile(localVersionFilePath(), bytes);
    const QString version = readLocalVersion();
    FUZZ_CHECK(version == version.trimmed() && !version.contains(QChar(0)), version);
    writeLocalVersion(version);
    FUZZ_CHECK(readLocalVersion() == version, version);
    return 0;
}
