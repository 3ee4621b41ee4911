// A main for a fuzz target without libFuzzer: feeds every input named on the command
// line (a file, or every file of a folder, in name order) once to the target's
// LLVMFuzzerTestOneInput. The normal builds use it to replay the seed inputs as a
// quick test, under the sanitizers too. The input's name is printed before it runs,
// so a target that stops (a broken check aborts) shows which input did it. No input
// at all is a failure: a mistyped folder must not pass as an empty corpus.
// Single-threaded.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

namespace {

namespace fs = std::filesystem;

// The files an argument names: itself, or the regular files of its folder in name order.
bool CollectInputs(const fs::path& Arg, std::vector<fs::path>& Inputs) {
    std::error_code ec;
    if (fs::is_regular_file(Arg, ec)) {
        Inputs.push_back(Arg);
        return true;
    }
    if (!fs::is_directory(Arg, ec)) {
        std::fprintf(stderr, "no such input file or folder: %s\n", Arg.string().c_str());
        return false;
    }
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(Arg, ec))
        if (entry.is_regular_file(ec))
            found.push_back(entry.path());
    if (ec) {
        std::fprintf(stderr, "cannot list %s: %s\n", Arg.string().c_str(), ec.message().c_str());
        return false;
    }
    std::sort(found.begin(), found.end());
    Inputs.insert(Inputs.end(), found.begin(), found.end());
    return true;
}

bool ReadInput(const fs::path& Path, std::vector<uint8_t>& Data) {
    std::ifstream in(Path, std::ios::binary);
    if (!in)
        return false;
    Data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

} // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; i++)
        if (!CollectInputs(argv[i], inputs))
            return 1;
    if (inputs.empty()) {
        std::fprintf(stderr, "usage: %s FILE_OR_FOLDER... (no input found)\n", argv[0]);
        return 1;
    }
    std::vector<uint8_t> data;
    for (const fs::path& input : inputs) {
        if (!ReadInput(input, data)) {
            std::fprintf(stderr, "cannot read %s\n", input.string().c_str());
            return 1;
        }
        std::printf("%s (%zu bytes)\n", input.string().c_str(), data.size());
        std::fflush(stdout);
        // Like libFuzzer, never a null pointer, even for an empty input.
        static const uint8_t kNone = 0;
        LLVMFuzzerTestOneInput(data.empty() ? &kNone : data.data(), data.size());
    }
    std::printf("%zu inputs replayed\n", inputs.size());
    return 0;
}
