#pragma once

#include <QString>

// Opens address in the desktop's browser when it is an http or https address with a host;
// anything else (file:, a program path, other schemes) is ignored. News bodies and slide captions
// come from a file the update server can replace, so their links are outside input.
// Returns whether the address was handed to the desktop.
bool openWebAddress(const QString &address);
