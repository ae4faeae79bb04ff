// The page table compiled into the executables against the folder it was made from.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "context/page_files.h"
#include "context/page_serving.h"

namespace velkora::context {
namespace {

// Checks the embedded page table against its source folder in both directions. Each file on disk
// must be in the table, decompress to the same bytes and carry the hashes of its inline scripts.
// The paths of both sides are then compared as sets, which also catches entries with no file
// behind them.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string csp_hash(const std::string& script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  // The 32 digest bytes become 44 base64 characters and a terminating zero, which fit in 64; the
  // returned length leaves the zero out.
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), size_t(n)) + "'";
}

TEST(EmbeddedPage, TableHoldsEveryFileOfThePageFolderExactly) {
  const std::filesystem::path root = VELKORA_EMBEDDED_PAGE_DIR;
  const PageFileTable& table = embedded_page_files();
  std::set<std::string> on_disk;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    if (!item.is_regular_file())
      continue;
    const std::string path = "/" + std::filesystem::relative(item.path(), root).generic_string();
    on_disk.insert(path);
    const PageFile* file = table.find(path);
    ASSERT_NE(file, nullptr) << path;
    const std::string plain = read_file(item.path());
    EXPECT_TRUE(brotli_decompress(file->brotli) == plain) << path;

    // Inline scripts (no src attribute) and their hashes, found independently.
    std::vector<std::string> expected;
    if (path.ends_with(".html")) {
      // The lookahead skips tags with a src attribute, and the lazy group stops at the first
      // closing tag: <script>a()</script> yields a().
      static const std::regex kInline(R"(<script(?![^>]*\ssrc=)[^>]*>([\s\S]*?)</script)",
                                      std::regex::icase);
      for (auto it = std::sregex_iterator(plain.begin(), plain.end(), kInline);
           it != std::sregex_iterator(); ++it) {
        expected.push_back(csp_hash((*it)[1].str()));
      }
    }
    // Comparing vectors makes order and repeats count: the hashes must follow the scripts' order
    // in the page.
    const std::vector<std::string> got(file->script_hashes.begin(), file->script_hashes.end());
    EXPECT_EQ(got, expected) << path;
  }
  std::set<std::string> in_table;
  for (const auto& f : table.files)
    in_table.insert(std::string(f.path));
  EXPECT_EQ(in_table, on_disk);
  EXPECT_NE(table.find("/index.html"), nullptr);
  EXPECT_NE(table.find("/blackout.html"), nullptr);
}

}  // namespace
}  // namespace velkora::context
