// Writes the C++ table of the embedded page files: every file of the page's build output,
// compressed as one Brotli stream, with the CSP hashes of the inline scripts of its HTML pages.
//   page_table_gen <page folder> <output .cpp>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;
  std::string compressed;
  std::vector<std::string> script_hashes;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool is_text(const std::string& path) {
  for (const char* ext : {".html", ".js", ".mjs", ".css", ".svg", ".json", ".txt", ".map"}) {
    const std::string e = ext;
    if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) {
      return true;
    }
  }
  return false;
}

std::string compress(const std::string& data, bool text) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0)
    size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  }
  return text;
}

// The policy source of one inline script: 'sha256-<base64 of the SHA-256 of its text>'.
std::string script_hash(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), size_t(n)) + "'";
}

// The hashes of the page's inline scripts: <script> elements without a src attribute.
std::vector<std::string> inline_script_hashes(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  size_t at = 0;
  while ((at = low.find("<script", at)) != std::string::npos) {
    const size_t tag_end = low.find('>', at);
    if (tag_end == std::string::npos)
      break;
    const std::string tag = low.substr(at, tag_end - at);
    const size_t close = low.find("</script", tag_end);
    if (close == std::string::npos)
      break;
    const bool external = tag.find(" src=") != std::string::npos ||
                          tag.find("\tsrc=") != std::string::npos ||
                          tag.find("\nsrc=") != std::string::npos;
    if (!external)
      out.push_back(script_hash(html.substr(tag_end + 1, close - tag_end - 1)));
    at = close + 1;
  }
  return out;
}

// A C++ string literal of arbitrary bytes, split over lines. Octal escapes always have three
// digits, so a following digit never joins them.
void write_literal(std::ostream& out, const std::string& bytes) {
  out << '"';
  size_t column = 0;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (column >= 96) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << ch;
      ++column;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      column += 4;
    }
  }
  out << '"';
}

std::string quoted(const std::string& text) {
  std::ostringstream s;
  write_literal(s, text);
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: page_table_gen <page folder> <output .cpp>\n");
    return 2;
  }
  try {
    const fs::path root = argv[1];
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      if (item.is_regular_file()) {
        files.emplace_back("/" + fs::relative(item.path(), root).generic_string(), item.path());
      }
    }
    // Compression at the highest quality is slow: the files are compressed side by side.
    std::vector<std::future<Entry>> pending;
    for (const auto& [key, source] : files) {
      pending.push_back(std::async(std::launch::async, [key = key, source = source] {
        Entry e;
        e.path = key;
        const std::string data = read_file(source);
        e.compressed = compress(data, is_text(e.path));
        if (e.path.size() > 5 && e.path.compare(e.path.size() - 5, 5, ".html") == 0) {
          e.script_hashes = inline_script_hashes(data);
        }
        return e;
      }));
    }
    std::vector<Entry> entries;
    for (auto& f : pending)
      entries.push_back(f.get());
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.path < b.path; });

    std::ostringstream out;
    out << "// Generated by page_table_gen from the page's build output. Do not edit.\n"
        << "#include \"context/page_files.h\"\n\n"
        << "namespace velkora::context {\nnamespace {\n\n"
        << "using namespace std::string_view_literals;\n\n";
    for (size_t i = 0; i < entries.size(); ++i) {
      out << "constexpr std::string_view kData" << i << " = ";
      write_literal(out, entries[i].compressed);
      out << "sv;\n";
      if (!entries[i].script_hashes.empty()) {
        out << "constexpr std::string_view kHashes" << i << "[] = {";
        for (const auto& h : entries[i].script_hashes)
          out << quoted(h) << "sv, ";
        out << "};\n";
      }
    }
    out << "\nconstexpr PageFile kFiles[] = {\n";
    for (size_t i = 0; i < entries.size(); ++i) {
      out << "    {" << quoted(entries[i].path) << "sv, kData" << i << ", ";
      if (entries[i].script_hashes.empty()) {
        out << "{}";
      } else {
        out << "kHashes" << i;
      }
      out << "},\n";
    }
    out << "};\n\n}  // namespace\n\n"
        << "const PageFileTable& embedded_page_files() {\n"
        << "  static const PageFileTable table{kFiles};\n"
        << "  return table;\n}\n\n}  // namespace velkora::context\n";
    if (entries.empty())
      throw std::runtime_error("the page folder " + root.string() + " is empty");

    // Rewrite only when the text changes, so an unchanged page rebuilds nothing.
    const fs::path target = argv[2];
    const std::string text = out.str();
    if (!fs::exists(target) || read_file(target) != text) {
      std::ofstream file(target, std::ios::binary | std::ios::trunc);
      file << text;
      if (!file)
        throw std::runtime_error("cannot write " + target.string());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "page_table_gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
