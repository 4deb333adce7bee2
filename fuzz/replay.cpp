// Runs a fuzz target once over every file of its seed corpus, without
// libFuzzer, so the suite can replay the corpora as ordinary tests.
//   <target>_replay CORPUS_DIRECTORY
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Weak, so a target that defines no initializer still links; the symbol's address is then null,
// which main tests before calling it.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS_DIRECTORY\n", argv[0]);
        return 64;
    }
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    std::vector<std::filesystem::path> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        if (entry.is_regular_file()) {
            inputs.push_back(entry.path());
        }
    }
    // Directory order is unspecified, so sorting keeps the replay order the same from run to run.
    std::sort(inputs.begin(), inputs.end());
    for (const std::filesystem::path& input : inputs) {
        std::ifstream file(input, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                      std::istreambuf_iterator<char>());
        // An empty file is replayed too, with size 0 and a data pointer that may be null.
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    // Reached only when no property failed, because a failed FUZZ_CHECK aborts the process.
    printf("%zu inputs of %s, every property held\n", inputs.size(), argv[1]);
    // An empty corpus counts as a failure, so a directory without inputs cannot pass as a
    // successful test.
    return inputs.empty() ? 1 : 0;
}
