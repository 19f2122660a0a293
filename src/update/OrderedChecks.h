#pragma once

#include <functional>

// Checks that read files (checksums of a whole client) spread over the machine's cores, while
// their results are still taken one by one in order. Worker thread.

// Calls check(i) for every i in [0, count), on the calling thread and on helper threads (one fewer
// than the cores, at most three), and onChecked(i, result) on the calling thread for i = 0, 1, 2, ...
// in order, as soon as every result up to i is in. check must be safe to call from any thread. When
// the calling thread's interruption is requested, the helpers are asked to stop too (so a check
// that polls it gives up), and every result is still delivered.
void runOrderedChecks(
    int count, const std::function<bool(int)> &check, const std::function<void(int, bool)> &onChecked);
