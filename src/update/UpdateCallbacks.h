#pragma once

#include <QString>

#include <functional>

// The plain callables the worker hands to the engine; each emits one worker signal. Any may be
// empty, and an empty one is skipped.
using ProgressCallback = std::function<void(int)>;
using TextCallback = std::function<void(const QString &)>;
