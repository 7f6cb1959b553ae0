// Replays fuzz inputs without libFuzzer: runs the target's
// LLVMFuzzerTestOneInput once over every regular file in the directories (or
// files) named on the command line, in name order, so that a crash or a
// sanitizer report is reproducible from the file list. Fails when it was
// given nothing to run, so an emptied corpus does not pass unnoticed.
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
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputsUnder(const fs::path& root) {
    std::vector<fs::path> found;
    if (fs::is_regular_file(root)) {
        found.push_back(root);
        return found;
    }
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    std::size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        if (!fs::exists(argv[i], ec)) {
            std::fprintf(stderr, "replay: %s: no such file or directory\n", argv[i]);
            return 1;
        }
        for (const fs::path& path : inputsUnder(argv[i])) {
            std::ifstream in(path, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in.good() && !in.eof()) {
                std::fprintf(stderr, "replay: %s: cannot read\n", path.c_str());
                return 1;
            }
            // A copy of exactly the input's size, so that ASan sees any read past its end.
            std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
            (void)LLVMFuzzerTestOneInput(data.empty() ? nullptr : data.data(), data.size());
            ++runs;
        }
    }
    std::printf("replay: %zu inputs\n", runs);
    return runs == 0 ? 1 : 0;
}
