#pragma once

#include "Commands.h"

// quillmere-server export --repo DIR --out DIR --base-url URL: everything a launcher reads, as
// plain files an HTTP server or a CDN serves.
int runExport(const Options &options);
