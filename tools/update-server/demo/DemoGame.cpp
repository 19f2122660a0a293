// Stands in for the game client in the demo: says which flavour the launcher started and leaves a
// note in the data folder (its working directory is the client folder), so the demo can tell.
#include <cstdio>
#include <cstring>
#include <fstream>

int main(int, char *argv[])
{
    const char *slash = std::strrchr(argv[0], '/');
    const char *name = slash ? slash + 1 : argv[0];
    const char *flavour = std::strcmp(name, "gl.exe") == 0 ? "OpenGL" : "DirectX";
    std::printf("Quillmere (%s) iniciado.\n", flavour);
    std::ofstream note("../demo-game-started.txt", std::ios::app);
    note << flavour << '\n';
    return note ? 0 : 1;
}
