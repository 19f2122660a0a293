#pragma once

// True when the current thread is a QThread whose interruption was requested. Long engine steps
// (transfers, checksums of large files, archive extraction) poll it and give up promptly.
bool interruptionRequested();
