// Replays the committed fuzz corpora (tests/fuzz/seeds/<entry>/) through the
// host entries, so that every input the fuzzer ever kept runs again under the
// sanitizers of the C++ test build.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int tavolin_fuzz_entry(const char *name);
void tavolin_fuzz_one(int which, const std::uint8_t *data, std::size_t size);

namespace fs = std::filesystem;

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <seeds directory> <entry>\n", argv[0]);
        return 2;
    }
    const int which = tavolin_fuzz_entry(argv[2]);
    const fs::path dir = fs::path(argv[1]) / argv[2];
    if (which < 0 || !fs::is_directory(dir)) {
        std::fprintf(stderr, "no entry or corpus named %s\n", argv[2]);
        return 2;
    }
    std::vector<fs::path> files;
    for (const auto &f : fs::directory_iterator(dir))
        if (f.is_regular_file()) files.push_back(f.path());
    for (const auto &f : files) {
        std::ifstream in(f, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        tavolin_fuzz_one(which, reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    }
    std::printf("%s: replayed %zu inputs\n", argv[2], files.size());
    return files.empty() ? 1 : 0;
}
