// Replays a fuzz target's seed corpus without libFuzzer: every file named on the command line, or
// found in a folder named there, goes once through LLVMFuzzerTestOneInput. The test suite builds
// each target this way with the normal compiler, so a target that stops building, or one that
// crashes on a seed, fails the suite.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace
{

std::vector<std::uint8_t> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

} // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);

    std::vector<std::filesystem::path> seeds;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
                if (entry.is_regular_file())
                    seeds.push_back(entry.path());
        } else if (std::filesystem::is_regular_file(path)) {
            seeds.push_back(path);
        } else {
            std::fprintf(stderr, "no seed file or folder: %s\n", argv[i]);
            return 2;
        }
    }
    // A corpus that went missing would otherwise pass without running anything.
    if (seeds.empty()) {
        std::fprintf(stderr, "no seeds to replay\n");
        return 2;
    }
    std::sort(seeds.begin(), seeds.end());
    for (const auto& seed : seeds) {
        std::fprintf(stderr, "replay %s\n", seed.string().c_str());
        const auto bytes = readFile(seed);
        // An empty vector's data() may be null; libFuzzer hands a valid pointer even for size 0.
        static const std::uint8_t none = 0;
        LLVMFuzzerTestOneInput(bytes.empty() ? &none : bytes.data(), bytes.size());
    }
    std::printf("replayed %zu seeds\n", seeds.size());
    return 0;
}
