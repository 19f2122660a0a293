#pragma once

#include <QString>

// Reverses the build-time scrambling of a setting: every byte exclusive-or the scramble byte,
// read as UTF-8 up to the first zero byte.
QString unscrambleSetting(const unsigned char *stored, int length);

// The service key from the build settings.
QString serviceKey();

// Asks the service endpoint for the update server's base address; empty when it cannot be had.
// Blocks the calling thread.
QString requestServiceLink(const QString &key);

// For tests only: sends the request to scheme://host:port + path instead of the built-in endpoint;
// an empty scheme restores the built-in one.
void setServiceEndpointForTesting(const QString &scheme, const QString &host, int port, const QString &path);
