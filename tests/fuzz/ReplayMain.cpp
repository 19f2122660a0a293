// Runs a fuzz target once over files without libFuzzer, so every compiler's build (and the sanitizer
// build) replays the seed corpus and the regression inputs as an ordinary test. Arguments are
// files or folders; a folder stands for the files directly in it, in name order. Without arguments
// the target's own seed corpus and regression folders are replayed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool isFolder(const std::string &path)
{
    struct stat info
    {
    };
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> filesIn(const std::string &folder)
{
    std::vector<std::string> files;
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return files;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name.front() == '.')
            continue;
        std::string path = folder;
        path += '/';
        path += name;
        if (!isFolder(path))
            files.push_back(path);
    }
    closedir(dir);
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> paths(argv + 1, argv + argc);
    if (paths.empty())
        paths = { QUILLMERE_FUZZ_CORPUS, QUILLMERE_FUZZ_REGRESSIONS };
    std::vector<std::string> inputs;
    for (const std::string &path : paths) {
        struct stat info
        {
        };
        if (stat(path.c_str(), &info) != 0)
            continue; // a target without regression inputs has no folder for them
        if (isFolder(path)) {
            const std::vector<std::string> files = filesIn(path);
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else {
            inputs.push_back(path);
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    for (const std::string &path : inputs) {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        const std::vector<char> bytes { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
        std::fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    std::fprintf(stderr, "%zu inputs replayed\n", inputs.size());
    return 0;
}
