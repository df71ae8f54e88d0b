/*
 * ReplayMain.cpp - runs files, and every file of the folders named, through
 * a fuzz target's LLVMFuzzerTestOneInput once each: the committed corpus as
 * a regression test in the builds that have no libFuzzer.
 *
 * Host code.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size);

int main(int argc, char **argv)
{
    std::vector<std::filesystem::path> Inputs;
    for (int i = 1; i < argc; i++) {
        std::filesystem::path Path = argv[i];
        if (std::filesystem::is_directory(Path)) {
            for (const auto &Entry : std::filesystem::directory_iterator(Path)) {
                if (Entry.is_regular_file()) {
                    Inputs.push_back(Entry.path());
                }
            }
        } else {
            Inputs.push_back(Path);
        }
    }
    std::sort(Inputs.begin(), Inputs.end());
    if (Inputs.empty()) {
        fprintf(stderr, "usage: %s <corpus folder or input>...\n", argv[0]);
        return 2;
    }
    for (const std::filesystem::path &Path : Inputs) {
        std::ifstream File(Path, std::ios::binary);
        std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
        printf("replay %s (%zu bytes)\n", Path.filename().c_str(), Bytes.size());
        fflush(stdout);
        LLVMFuzzerTestOneInput(Bytes.data(), Bytes.size());
    }
    printf("replayed %zu inputs\n", Inputs.size());
    return 0;
}
