// Stands in for the game client: it runs until it is ended, or ends at once with "--exit".
#include <windows.h>

#include <cstring>

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--exit") == 0)
        return 3;
    // Bounded, so a copy the test could not end does not outlive the run by much.
    ::Sleep(60000);
    return 1;
}
