/*
 * Decides which update keys this launcher trusts: the active pinned key (the build's or a test's)
 * and a three-line state file that carries a rotation between runs. The file counts only while its
 * first line names the active key, and saveUpdateKeys always writes the active key there.
 */
#include "update/UpdateTrust.h"

#include "service/DataFolder.h"
#include "update/StateFiles.h"

#include <QFile>
#include <QStringList>

#include <atomic>
#include <mutex>

namespace {

std::mutex testKeyMutex;
QByteArray testKey; // guarded by testKeyMutex
// Lets readers skip the mutex while no test key is set; it is stored under the mutex, after
// testKey.
std::atomic<bool> testKeySet { false };

// Far above three lines of base64 keys.
constexpr qint64 keysFileLimit = 4096;

} // namespace

QByteArray activeUpdatePublicKey()
{
    if (testKeySet.load()) {
        const std::lock_guard<std::mutex> lock(testKeyMutex);
        return testKey;
    }
    return pinnedUpdatePublicKey();
}

void setPinnedUpdatePublicKeyForTesting(const QByteArray &key)
{
    const std::lock_guard<std::mutex> lock(testKeyMutex);
    testKey = key;
    testKeySet.store(!key.isEmpty());
}

QString updateKeysFilePath()
{
    return dataFolderPath() + QStringLiteral("/.quillmere_update_keys");
}

UpdateKeys loadUpdateKeys()
{
    UpdateKeys keys;
    keys.current = activeUpdatePublicKey();
    if (keys.current.isEmpty())
        return keys;
    QFile file(updateKeysFilePath());
    if (!file.open(QIODevice::ReadOnly) || file.size() > keysFileLimit)
        return keys;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // Fewer than two lines, or a first line naming another key, leaves the pinned key alone.
    if (lines.size() < 2 || decodeUpdatePublicKey(lines.at(0)) != keys.current)
        return keys;
    const QByteArray current = decodeUpdatePublicKey(lines.at(1));
    if (current.isEmpty())
        return keys;
    keys.current = current;
    // A missing or undecodable third line leaves next empty.
    if (lines.size() > 2)
        keys.next = decodeUpdatePublicKey(lines.at(2));
    return keys;
}

bool saveUpdateKeys(const UpdateKeys &keys)
{
    const QString content = QString::fromLatin1(activeUpdatePublicKey().toBase64()) + QLatin1Char('\n')
        + QString::fromLatin1(keys.current.toBase64()) + QLatin1Char('\n') + QString::fromLatin1(keys.next.toBase64())
        + QLatin1Char('\n');
    return writeTextFileAtomically(updateKeysFilePath(), content);
}
