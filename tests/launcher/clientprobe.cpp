// Stands in for a game client in the Play tests: records its working folder and arguments in
// "<own path>.record" (written under a temporary name, then renamed) and exits.
#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char *argv[])
{
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return 1;
    self[length] = '\0';
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        return 1;

    const std::string record = std::string(self) + ".record";
    const std::string temporary = record + ".tmp";
    FILE *out = std::fopen(temporary.c_str(), "w");
    if (!out)
        return 1;
    std::fprintf(out, "cwd=%s\nargc=%d\n", cwd, argc - 1);
    for (int i = 1; i < argc; ++i)
        std::fprintf(out, "arg=%s\n", argv[i]);
    if (std::fclose(out) != 0)
        return 1;
    return std::rename(temporary.c_str(), record.c_str()) == 0 ? 0 : 1;
}
