#pragma once

#include "Commands.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <memory>

class QueueAnswers;
class Repository;
struct FullVersion;
struct evp_pkey_st; // OpenSSL's EVP_PKEY

// The publisher's Ed25519 private key, read from the PEM file (PKCS #8) that keygen writes.
class SigningKey
{
public:
    ~SigningKey();
    SigningKey(const SigningKey &) = delete;
    SigningKey &operator=(const SigningKey &) = delete;

    static std::unique_ptr<SigningKey> load(const QString &path, QString *error);

    QByteArray publicKey() const; // the 32 raw bytes
    QString publicKeyText() const; // base64, as launchers pin it
    QByteArray sign(const QByteArray &message) const; // 64 bytes; empty on failure

private:
    explicit SigningKey(evp_pkey_st *key)
        : m_key(key)
    { }
    evp_pkey_st *m_key = nullptr;
};

// What signs a repository's answers, from --signing-key, --valid-days, --next-key and the signed
// base address (publish's and sign's --public-url, export's --base-url).
struct Signing
{
    std::unique_ptr<SigningKey> key; // null: nothing is signed
    QString expires; // ISO 8601 UTC
    QString baseUrl; // empty: no base is signed
    QString nextKey; // base64; empty: no rotation announced
};

// Reads the signing options; without --signing-key the others are refused and signing->key stays null.
bool readSigningOptions(const Options &options, const QString &baseUrl, Signing *signing, CommandError *error);

// keygen --out FILE: a new key pair; the private key goes to a new file of mode 0600.
int runKeygen(const Options &options);

// The answer as sent: the document with "key", "expires" and "baseUrl" added, as compact JSON, its
// closing brace replaced by ,"signature":"<base64 signature of that JSON>"}.
QByteArray signedBody(QJsonObject document, const Signing &signing);

// The version manifest's document: the full version, its archive's size and SHA-256, and the next
// key when a rotation is announced.
QJsonObject versionManifest(const FullVersion &full, const QString &archiveSha256, const Signing &signing);

// Every answer serve gives for the repository's newest revision, signed, by the name serve looks
// it up under: "version", "from/N" (-1 and every published revision), "repair" and "other".
bool signAnswers(Repository &repo, const Signing &signing, QMap<QString, QByteArray> *bodies, QString *error);
