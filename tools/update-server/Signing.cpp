/*
 * Signs the update server's JSON answers with an Ed25519 key and makes new keys.
 * readSigningOptions checks the command-line options, loads the private key and fills a Signing
 * with the key, the optional next public key, the expiry and the base URL. signAnswers then builds
 * each answer document from QueueAnswers and passes it to signedBody, which adds key, expiry and
 * base URL and appends a signature over the compact JSON. runKeygen writes a fresh key file and
 * prints its base64 public key, the form --next-key expects.
 */
#include "Signing.h"

#include "Queue.h"
#include "Repository.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QTextStream>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Ed25519 raw public keys are 32 bytes and signatures 64; both sizes are checked again after
// OpenSSL reports its lengths.
constexpr int publicKeySize = 32;
constexpr int signatureSize = 64;
constexpr int defaultValidDays = 30;

QByteArray decodeKey(const QString &base64)
{
    const QByteArray key = QByteArray::fromBase64(base64.trimmed().toLatin1());
    // fromBase64 skips characters it cannot read, so re-encoding and comparing rejects text with
    // stray characters or wrong padding. A valid key is 44 characters ending in one "=", which
    // decodes to 32 bytes. An empty result means invalid.
    return key.size() == publicKeySize && key.toBase64() == base64.trimmed().toLatin1() ? key : QByteArray();
}

// Midnight UTC of the day the signature is made, plus the days it stays valid: signing the same
// answers twice in a day gives the same bytes (Ed25519 is deterministic), so a re-export rewrites
// nothing.
QString expiryAfter(int days)
{
    // The window is counted from midnight, not from now: signing at 18:00 UTC with 30 days leaves
    // 29 days and 6 hours of validity.
    const QDateTime today(QDateTime::currentDateTimeUtc().date(), QTime(0, 0), Qt::UTC);
    return today.addDays(days).toString(Qt::ISODate);
}

} // namespace

// The object owns m_key from load() onward and frees it exactly here.
SigningKey::~SigningKey()
{
    EVP_PKEY_free(m_key);
}

// Returns null and sets *error on any failure, so error must not be null.
std::unique_ptr<SigningKey> SigningKey::load(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the signing key %1: %2").arg(path, file.errorString());
        return nullptr;
    }
    const QByteArray pem = file.readAll();
    BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // Other key types are rejected so that sign() and publicKey() can rely on the fixed Ed25519
    // sizes.
    if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        *error = QStringLiteral("%1 holds no Ed25519 private key (make one with keygen)").arg(path);
        return nullptr;
    }
    return std::unique_ptr<SigningKey>(new SigningKey(key));
}

QByteArray SigningKey::publicKey() const
{
    QByteArray raw(publicKeySize, Qt::Uninitialized);
    size_t length = size_t(raw.size());
    // Returns an empty array on failure; publicKeyText then yields an empty string.
    if (EVP_PKEY_get_raw_public_key(m_key, reinterpret_cast<unsigned char *>(raw.data()), &length) != 1
        || length != publicKeySize)
        return QByteArray();
    return raw;
}

QString SigningKey::publicKeyText() const
{
    return QString::fromLatin1(publicKey().toBase64());
}

QByteArray SigningKey::sign(const QByteArray &message) const
{
    QByteArray signature(signatureSize, Qt::Uninitialized);
    size_t length = size_t(signature.size());
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // Ed25519 takes no digest, hence the null digest and the one-shot EVP_DigestSign instead of
    // update calls.
    const bool signedOk = context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, m_key) == 1
        && EVP_DigestSign(context, reinterpret_cast<unsigned char *>(signature.data()), &length,
               reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()))
            == 1
        && length == signatureSize;
    EVP_MD_CTX_free(context);
    // An empty result marks failure; signedBody checks for it.
    return signedOk ? signature : QByteArray();
}

// Without --signing-key it returns true and leaves *signing untouched, so answers go out unsigned.
// The cheap option checks run before the key file is read.
bool readSigningOptions(const Options &options, const QString &baseUrl, Signing *signing, CommandError *error)
{
    const QString keyFile = options.value(QStringLiteral("signing-key"));
    if (!options.contains(QStringLiteral("signing-key"))) {
        if (options.contains(QStringLiteral("valid-days")) || options.contains(QStringLiteral("next-key")))
            return error->usage(QStringLiteral("--valid-days and --next-key need --signing-key FILE"));
        return true;
    }
    int days = defaultValidDays;
    if (options.contains(QStringLiteral("valid-days"))) {
        bool ok = false;
        days = options.value(QStringLiteral("valid-days")).toInt(&ok, 10);
        // toInt fails on text such as "30d", so only plain decimal numbers from 1 to 366 pass.
        if (!ok || days < 1 || days > 366)
            return error->usage(QStringLiteral("--valid-days must be a whole number from 1 to 366"));
    }
    if (options.contains(QStringLiteral("next-key"))) {
        signing->nextKey = options.value(QStringLiteral("next-key")).trimmed();
        if (decodeKey(signing->nextKey).isEmpty())
            return error->usage(QStringLiteral("--next-key must be a public key as keygen prints it (base64)"));
    }
    QString why;
    signing->key = SigningKey::load(keyFile, &why);
    if (!signing->key)
        return error->fail(why);
    // A next key equal to the current one would announce no rotation, so it is refused.
    if (signing->nextKey == signing->key->publicKeyText())
        return error->usage(QStringLiteral("--next-key names the signing key itself"));
    signing->expires = expiryAfter(days);
    signing->baseUrl = baseUrl;
    return true;
}

int runKeygen(const Options &options)
{
    const QString path = options.value(QStringLiteral("out"));
    if (path.isEmpty())
        return usageError(QStringLiteral("keygen needs --out FILE"));

    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    const bool generated = context && EVP_PKEY_keygen_init(context) == 1 && EVP_PKEY_keygen(context, &key) == 1;
    EVP_PKEY_CTX_free(context);
    if (!generated) {
        EVP_PKEY_free(key);
        return failure(QStringLiteral("cannot generate an Ed25519 key"));
    }
    QByteArray pem;
    BIO *bio = BIO_new(BIO_s_mem());
    // The PEM is written unencrypted (null cipher), so the file mode below is its only protection.
    if (bio && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        // The PEM bytes are copied out first because data points into the BIO freed next.
        pem = QByteArray(data, int(size));
    }
    BIO_free(bio);
    QByteArray raw(publicKeySize, Qt::Uninitialized);
    size_t rawLength = size_t(raw.size());
    const bool hasPublic
        = EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char *>(raw.data()), &rawLength) == 1
        && rawLength == publicKeySize;
    EVP_PKEY_free(key);
    if (pem.isEmpty() || !hasPublic)
        return failure(QStringLiteral("cannot encode the new key"));

    // Created with its final mode and never over an existing file: an older key may still be the
    // one every launcher pins.
    const int fd
        = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return failure(QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    // fchmod sets the exact mode whatever the umask did at creation. fsync makes sure the key is
    // on disk before its public half is printed.
    const bool written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0
        && ::write(fd, pem.constData(), size_t(pem.size())) == pem.size() && ::fsync(fd) == 0;
    ::close(fd);
    // Wipes the private key from this process's memory whether or not the write worked.
    OPENSSL_cleanse(pem.data(), size_t(pem.size()));
    if (!written) {
        ::unlink(QFile::encodeName(path).constData());
        return failure(QStringLiteral("cannot write %1").arg(path));
    }
    // This base64 line is what launchers pin and what --next-key accepts.
    QTextStream(stdout) << raw.toBase64() << "\n";
    return 0;
}

// Takes the document by value, so the caller's object gets no key, expiry or signature fields.
QByteArray signedBody(QJsonObject document, const Signing &signing)
{
    document.insert(QStringLiteral("key"), signing.key->publicKeyText());
    document.insert(QStringLiteral("expires"), signing.expires);
    if (!signing.baseUrl.isEmpty())
        document.insert(QStringLiteral("baseUrl"), signing.baseUrl);
    // QJsonObject keeps its keys sorted, so the same answer always serializes to the same bytes.
    const QByteArray signedPart = QJsonDocument(document).toJson(QJsonDocument::Compact);
    const QByteArray signature = signing.key->sign(signedPart);
    if (signature.isEmpty())
        return QByteArray();
    // Drops the closing brace and appends the signature member last. {"a":1} becomes
    // {"a":1,"signature":"…"}, so a verifier must remove exactly that tail to recover the signed
    // bytes.
    return signedPart.left(signedPart.size() - 1) + ",\"signature\":\"" + signature.toBase64() + "\"}";
}

QJsonObject versionManifest(const FullVersion &full, const QString &archiveSha256, const Signing &signing)
{
    QJsonObject manifest;
    manifest.insert(QStringLiteral("version"), full.version);
    // The size is wrapped in QJsonValue explicitly to build a JSON number.
    manifest.insert(QStringLiteral("archiveSize"), QJsonValue(full.archiveSize));
    manifest.insert(QStringLiteral("archiveSha256"), archiveSha256);
    // nextKey goes into the version manifest only when a rotation was requested.
    if (!signing.nextKey.isEmpty())
        manifest.insert(QStringLiteral("nextKey"), signing.nextKey);
    return manifest;
}

bool signAnswers(Repository &repo, const Signing &signing, QMap<QString, QByteArray> *bodies, QString *error)
{
    QueueAnswers answers(repo, {}, true);
    // A negative newest revision means nothing is published, and there would be no answers to
    // sign.
    if (answers.newest() < 0) {
        *error = QStringLiteral("nothing is published yet; publish first");
        return false;
    }
    QMap<QString, QJsonObject> documents;
    FullVersion full;
    // The version manifest and the from/-1 answer exist only while a current full version exists.
    if (answers.currentFull(&full)) {
        QString sha;
        if (!repo.archiveSha256(full, &sha, error))
            return false;
        documents.insert(QStringLiteral("version"), versionManifest(full, sha, signing));
        documents.insert(QStringLiteral("from/-1"), answers.from(-1));
    }
    for (const RevisionInfo &info : repo.revisions()) {
        // Revisions newer than the newest published one get no from/N answer.
        if (info.number <= answers.newest())
            documents.insert(QStringLiteral("from/%1").arg(info.number), answers.from(info.number));
    }
    documents.insert(QStringLiteral("repair"), answers.repair());
    documents.insert(QStringLiteral("other"), answers.unpublished());
    // On the first failure it stops, so bodies may already hold the answers signed before it.
    for (auto it = documents.cbegin(); it != documents.cend(); ++it) {
        const QByteArray body = signedBody(it.value(), signing);
        if (body.isEmpty()) {
            *error = QStringLiteral("cannot sign the answer %1").arg(it.key());
            return false;
        }
        bodies->insert(it.key(), body);
    }
    return true;
}
