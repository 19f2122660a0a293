#pragma once

// Process-wide "client files may be inconsistent" flag, under a mutex of its own. Read by the
// window's thread, written by the worker's.
void setUpdateIncomplete(bool incomplete);
bool isUpdateIncomplete();
