#pragma once

// Registers the compiled-in pictures. They live in a static library, whose resource initialiser
// the linker drops unless something refers to it; every user of a picture calls this first.
void ensureLauncherResources();
