// Runs a fuzz harness over kept inputs without libFuzzer: every file named, or every file in a folder
// named, goes once through LLVMFuzzerTestOneInput. A harness traps or aborts on a finding, so an
// input that once broke a parser fails the test that replays it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int replay(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
    return 1;
  }
  // Exactly the input's size, so that a read past its end is one past an allocation.
  std::error_code ec;
  const auto size = static_cast<std::size_t>(std::filesystem::file_size(file, ec));
  std::vector<std::uint8_t> bytes(ec ? 0 : size);
  if (ec || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
    return 1;
  }
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t inputs = 0;
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path named(argv[i]);
    std::error_code ec;
    if (!std::filesystem::is_directory(named, ec)) {
      failed |= replay(named);
      ++inputs;
      continue;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(named, ec))
      if (entry.is_regular_file()) files.push_back(entry.path());
    if (ec) {
      std::fprintf(stderr, "replay: cannot list %s: %s\n", named.c_str(), ec.message().c_str());
      return 1;
    }
    for (const auto& file : files) {
      failed |= replay(file);
      ++inputs;
    }
  }
  std::printf("replay: %zu inputs\n", inputs);
  return inputs == 0 ? 1 : failed;
}
