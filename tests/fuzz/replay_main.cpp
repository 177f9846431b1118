// Runs every file of the given folders (or the given files) through LLVMFuzzerTestOneInput once,
// so the normal build keeps the seed corpus and the found regressions passing without libFuzzer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool ReadFile(const fs::path& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Files of a folder in name order (hidden ones, such as .gitkeep, are placeholders), or the path
// itself when it names a file. Empty when the path does not exist.
std::vector<fs::path> InputsAt(const fs::path& path, std::error_code& error) {
  std::vector<fs::path> inputs;
  if (fs::is_regular_file(path, error)) {
    inputs.push_back(path);
    return inputs;
  }
  for (const auto& entry : fs::directory_iterator(path, error)) {
    if (entry.is_regular_file() && !entry.path().filename().string().starts_with(".")) {
      inputs.push_back(entry.path());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t replayed = 0;
  std::vector<std::uint8_t> bytes;
  for (int i = 1; i < argc; ++i) {
    std::error_code error;
    const std::vector<fs::path> inputs = InputsAt(argv[i], error);
    if (error) {
      std::fprintf(stderr, "replay: cannot read %s: %s\n", argv[i], error.message().c_str());
      return 1;
    }
    for (const fs::path& input : inputs) {
      if (!ReadFile(input, bytes)) {
        std::fprintf(stderr, "replay: cannot read %s\n", input.c_str());
        return 1;
      }
      // Print the name first: if the target aborts, the last line names the input.
      std::fprintf(stderr, "replay: %s\n", input.c_str());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++replayed;
    }
  }
  std::printf("replayed %zu inputs\n", replayed);
  return 0;
}
