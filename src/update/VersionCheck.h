#pragma once

#include "service/DataFolder.h"
#include "update/UpdateSignature.h"

#include <QString>

// True when data/client/dx.exe or data/client/gl.exe exists (anything by that name).
bool isClientPresent();

// Replaces data/client/version with the given (already trimmed) version; silent on failure.
void writeLocalVersion(const QString &version);

// The server's full-client version: "/version.quillmere", else "/version.element"; empty when neither
// gives a non-blank text. Blocks for up to two requests.
QString fetchRemoteVersion(const QString &baseUrl);

// What the signed version manifest said, for a launcher with a pinned key.
struct SignedVersionAnswer
{
    bool answered = false; // false: no manifest came, which counts as no server version
    SignatureCheck check = SignatureCheck::Passed; // the first check the manifest failed
    QString error; // a verified manifest with a field missing or unreadable (check then BadSignature)
    SignedVersion version;
    UpdateKeys keys; // the trusted keys once the manifest's rotation is taken in
};

// Fetches baseUrl + "/version.json" once and checks it: signature by one of keys, expiry, fields,
// the server's address under the signed base, and the key rotation it announces. Blocks for one
// request; writes nothing.
SignedVersionAnswer fetchSignedVersion(const QString &baseUrl, const UpdateKeys &keys);
