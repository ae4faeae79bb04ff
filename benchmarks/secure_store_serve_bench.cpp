// Serving a stored download through the `velkora` scheme's handler, whole and by random 1 MiB
// ranges (what a seeking media element asks for), against `openssl enc -d -aes-256-ctr` over
// the same file in the same run.
//   build/benchmarks/secure_store_serve_bench [size in MiB, default 1024] [runs, default 3]
// Prints the median throughput of each, their ratio (target: the handler at least 0.7x
// openssl's) and the p50/p99 latency of 200 random 1 MiB ranges. The file is written to
// $TMPDIR first and read from the page cache by both.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "common/number_text.h"
#include "common/text_codec.h"
#include "loopback_download.h"
#include "secure_store/store_format.h"
#include "secure_store/store_scheme.h"

namespace {

namespace fs = std::filesystem;
using namespace velkora;
using namespace velkora::secure_store;
using bench::kMiB;
using bench::print;

// Writes `size` bytes of content as a stored download of "bench" owned by "bench-user".
ContentIv store_file(const fs::path& store, uint64_t size) {
  const FileKey key = derive_key("bench-user");
  const ContentIv iv{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const UniqueFd fd(::open(enc_path(store, "bench").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(iv.data()), iv.size()));
  ContentCipher cipher(key, iv, 0);
  std::string piece(4 * kMiB, '\0');
  for (uint64_t written = 0; written < size; written += piece.size()) {
    for (size_t i = 0; i < piece.size(); ++i)
      piece[i] = static_cast<char>((written + i) * 131 >> 3);
    piece.resize(static_cast<size_t>(std::min<uint64_t>(piece.size(), size - written)));
    cipher.apply(piece.data(), piece.size());
    write_all(fd.get(), piece);
  }
  const DownloadMeta meta{.uid = "bench-user",
                          .file_id = "bench",
                          .downloaded_at = now_iso(),
                          .encrypted = true,
                          .file_size = size,
                          .encryption_version = 2};
  write_file_atomically(meta_path(store, "bench"), download_meta_file_text(meta));
  return iv;
}

// One request answered and its body read to the end in the pieces a web view takes; the
// bytes served.
uint64_t serve(CommandContext& ctx, std::optional<std::string> range) {
  UriSchemeRequest request{.method = "GET", .uri = "velkora://localhost/bench"};
  if (range)
    request.headers.emplace_back("Range", *range);
  UriSchemeResponse response = serve_encrypted_file(request, ctx);
  if (!response.streamed)
    throw std::runtime_error("the handler answered " + int_text(response.status));
  static std::string buffer(256 << 10, '\0');
  uint64_t total = 0;
  while (const size_t n = response.streamed->read(buffer.data(), buffer.size()))
    total += n;
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [size_mib, runs] = bench::size_and_runs(argc, argv, 1024, 3);
  const uint64_t size = size_mib * kMiB;

  const fs::path dir = bench::make_temp_folder();
  bench::BenchApp app(dir);
  ManagedStates states;
  states.app.uid = "bench-user";
  CommandContext ctx{app, states};
  const fs::path store = storage_dir(app);
  const ContentIv iv = store_file(store, size);

  std::vector<double> handler_times;
  std::vector<double> openssl_times;
  std::vector<double> range_ms;
  try {
    const std::vector<std::string> openssl{
        "openssl", "enc",
        "-d",      "-aes-256-ctr",
        "-K",      hex_encode(std::span<const uint8_t>(derive_key("bench-user"))),
        "-iv",     hex_encode(std::span<const uint8_t>(iv)),
        "-in",     enc_path(store, "bench").string(),
        "-out",    "/dev/null"};
    for (int i = 0; i < runs; ++i) {
      const bench::ChildRun run = bench::run_child(openssl);
      if (run.status != 0)
        throw std::runtime_error("openssl failed");
      openssl_times.push_back(run.seconds);
      const auto start = std::chrono::steady_clock::now();
      if (serve(ctx, std::nullopt) != size)
        throw std::runtime_error("the handler served a short body");
      handler_times.push_back(bench::seconds_since(start));
    }
    std::mt19937_64 rng(11);
    const uint64_t span = std::min<uint64_t>(kMiB, size);
    for (int i = 0; i < 200; ++i) {
      const uint64_t first = rng() % (size - span + 1);
      const std::string range = "bytes=" + int_text(first) + "-" + int_text(first + span - 1);
      const auto start = std::chrono::steady_clock::now();
      if (serve(ctx, range) != span)
        throw std::runtime_error("the handler served a short range");
      range_ms.push_back(1000 * bench::seconds_since(start));
    }
  } catch (const std::exception& e) {
    print(std::string("failed: ") + e.what());
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 1;
  }

  std::error_code ec;
  fs::remove_all(dir, ec);

  std::sort(range_ms.begin(), range_ms.end());
  print("stored file: " + int_text(size_mib) + " MiB in " + fs::temp_directory_path().string() +
        "; median of " + int_text(runs) + " runs");
  bench::print_throughput_ratio(static_cast<double>(size_mib),
                                {"openssl enc -d -aes-256-ctr", std::move(openssl_times)},
                                {"serve_encrypted_file, whole", std::move(handler_times)},
                                "the handler", "openssl's throughput (target: at least 0.7x)");
  print("random 1 MiB ranges: p50 " + fixed_text(range_ms[range_ms.size() / 2], 2) + " ms, p99 " +
        fixed_text(range_ms[range_ms.size() * 99 / 100], 2) + " ms");
  return 0;
}
