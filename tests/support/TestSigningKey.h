#pragma once

// An Ed25519 key pair of a test's own, signing answers the way the update server does. Header-only;
// needs OpenSSL's libcrypto.

#include <QByteArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <openssl/evp.h>

namespace testsupport {

class TestSigningKey
{
public:
    TestSigningKey()
    {
        EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        if (context && EVP_PKEY_keygen_init(context) == 1)
            EVP_PKEY_keygen(context, &m_key);
        EVP_PKEY_CTX_free(context);
    }
    ~TestSigningKey() { EVP_PKEY_free(m_key); }
    TestSigningKey(const TestSigningKey &) = delete;
    TestSigningKey &operator=(const TestSigningKey &) = delete;

    QByteArray publicKey() const
    {
        QByteArray raw(32, Qt::Uninitialized);
        size_t length = 32;
        EVP_PKEY_get_raw_public_key(m_key, reinterpret_cast<unsigned char *>(raw.data()), &length);
        return raw;
    }
    QString publicText() const { return QString::fromLatin1(publicKey().toBase64()); }

    QByteArray sign(const QByteArray &message) const
    {
        QByteArray signature(64, Qt::Uninitialized);
        size_t length = 64;
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, m_key);
        EVP_DigestSign(context, reinterpret_cast<unsigned char *>(signature.data()), &length,
            reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()));
        EVP_MD_CTX_free(context);
        return signature;
    }

    // document with "key" naming this key (unless it names one) and "expires" in 30 days (unless it
    // has one), closed by the signature member as the server sends it.
    QByteArray signedBody(QJsonObject document) const
    {
        if (!document.contains(QStringLiteral("key")))
            document.insert(QStringLiteral("key"), publicText());
        if (!document.contains(QStringLiteral("expires")))
            document.insert(
                QStringLiteral("expires"), QDateTime::currentDateTimeUtc().addDays(30).toString(Qt::ISODate));
        const QByteArray signedPart = QJsonDocument(document).toJson(QJsonDocument::Compact);
        return signedPart.left(signedPart.size() - 1) + ",\"signature\":\"" + sign(signedPart).toBase64() + "\"}";
    }

private:
    EVP_PKEY *m_key = nullptr;
};

} // namespace testsupport
