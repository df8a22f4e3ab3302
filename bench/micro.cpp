// Micro-benchmarks of the reading that every Play and every command does: a bucket listing page
// of 1,000 objects, and a settings file read strictly and decoded; and of a patch's scan of an old
// copy for the blocks of a new file's index, where everything or nothing matches.
//
//   build/release/bench/velmora-bench-micro
#include "blocks.hpp"
#include "bucket.hpp"
#include "json.hpp"
#include "store.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

// Builds one complete, untruncated page whose keys and ETags contain entities, so the parser has
// those to deal with too. Object 17, for example, has the key "game/data/pack-17&amp;more.pak", an
// ETag of 64 times "1" (17 % 16 = 1) and the size 65553.
std::string listing_of(int count) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    R"(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
                    "<Name>velmora</Name><Prefix>game/</Prefix><KeyCount>" +
                    std::to_string(count) + "</KeyCount><IsTruncated>false</IsTruncated>";
  for (int i = 0; i < count; ++i)
    xml += "<Contents><Key>game/data/pack-" + std::to_string(i) +
           "&amp;more.pak</Key><LastModified>2026-12-01T10:00:00.000Z</LastModified>"
           "<ETag>&quot;" +
           std::string(64, "0123456789abcdef"[i % 16]) + "&quot;</ETag><Size>" +
           std::to_string(65536 + i) + "</Size><StorageClass>STANDARD</StorageClass></Contents>";
  return xml + "</ListBucketResult>";
}

void ParseListingOf1000Objects(benchmark::State& state) {
  // Built before the loop, so only the parsing is timed.
  const std::string xml = listing_of(1000);
  for (auto _ : state) benchmark::DoNotOptimize(velmora::parse_listing(xml));
  // Total bytes parsed over all iterations, from which the library reports a throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(ParseListingOf1000Objects);

// A settings file as the launcher writes it, with `profiles` profiles.
std::string settings_text(std::size_t profiles) {
  velmora::Settings settings = velmora::default_settings();
  // The defaults hold two profiles, so 2 leaves them as they are and 100 appends 98 copies of the
  // last. The copies share one id, which decode_settings doesn't check.
  settings.profiles.resize(profiles, settings.profiles.back());
  return velmora::pretty(velmora::to_json(settings));
}

void ReadSettingsFile(benchmark::State& state) {
  const std::string text = settings_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto json = velmora::parse_json(text);
    benchmark::DoNotOptimize(velmora::decode_settings(*json));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// Two sizes, passed in as state.range(0), show how the cost grows with the number of profiles.
BENCHMARK(ReadSettingsFile)->Arg(2)->Arg(100);

}  // namespace

// A file of `bytes` random bytes in the temporary folder, removed with it.
class RandomFile {
 public:
  RandomFile(std::size_t bytes, unsigned seed)
      : path_(std::filesystem::temp_directory_path() /
              ("velmora-bench-scan-" + std::to_string(seed))) {
    std::mt19937_64 random(seed);
    std::string data(bytes, '\0');
    for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
      const std::uint64_t value = random();
      std::memcpy(data.data() + i, &value, 8);
    }
    std::ofstream(path_, std::ios::binary).write(data.data(), static_cast<std::streamsize>(bytes));
  }
  ~RandomFile() { std::filesystem::remove(path_); }
  RandomFile(const RandomFile&) = delete;
  RandomFile& operator=(const RandomFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The scan of a 256 MiB old copy: the same file (Arg 1: every window matches at once) or another
// one (Arg 0: the window rolls a byte at a time to the end).
void ScanOldCopy(benchmark::State& state) {
  constexpr std::size_t kBytes = std::size_t{256} << 20;
  const RandomFile new_file(kBytes, 1);
  const RandomFile other(kBytes, 2);
  const auto index = velmora::index_file(new_file.path(), velmora::kBlockSize);
  const auto& old_file = state.range(0) == 1 ? new_file : other;
  for (auto _ : state) benchmark::DoNotOptimize(velmora::find_blocks(*index, old_file.path()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(ScanOldCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
