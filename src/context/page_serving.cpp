/*
 * Turns a request path into a complete page response from the embedded, compressed files.
 * serve_page_file leads: it resolves the path to a table entry, picks the content type from that
 * entry's path and decompresses the body. For HTML it then draws a nonce, writes it into the body
 * and builds the matching security policy. Failures to find or decompress a file surface as
 * PageFileError.
 */
#include "context/page_serving.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "common/random.h"
#include "common/text_codec.h"

namespace velkora::context {
namespace {

// Continues after each inserted text, so `to` may contain `from`. `from` must not be empty,
// because find would then match at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

const PageFile* PageFileTable::find(std::string_view path) const {
  // The binary search relies on the table being sorted by path. The result points into the table's
  // own array and stays valid as long as that does.
  const auto it =
      std::lower_bound(files.begin(), files.end(), path,
                       [](const PageFile& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

const PageFile* resolve_page_path(const PageFileTable& table, std::string_view path) {
  if (path.empty() || path == "/")
    return table.find("/index.html");
  // An exact entry wins over the ".html" form: "/about" is tried as it stands, then as
  // "/about.html", and only then falls back to the index page.
  if (const PageFile* exact = table.find(path))
    return exact;
  if (const PageFile* html = table.find(std::string(path) + ".html"))
    return html;
  return table.find("/index.html");
}

std::string content_type_for_path(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},
      {".mov", "video/quicktime"},
      {".webm", "video/webm"},
      {".mkv", "video/x-matroska"},
      {".mxf", "application/mxf"},
      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".flac", "audio/flac"},
      {".ogg", "audio/ogg"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // The dot belongs to the suffix, so "x.mjs" does not match ".js" and the order of the table does
  // not matter.
  for (const auto& [ext, type] : kTypes) {
    if (ascii_iends_with(path, ext))
      return std::string(type);
  }
  return "application/octet-stream";
}

std::string page_content_security_policy(std::string_view base,
                                         std::span<const std::string_view> script_hashes,
                                         std::string_view style_nonce,
                                         const PlatformCspSources& platform) {
  std::string out;
  size_t start = 0;
  // After the last directive start becomes base.size() + 1, which ends the loop. A base ending in
  // ";" gives one more, empty round that is skipped, so "a; b;" comes out as "a; b".
  while (start <= base.size()) {
    size_t end = base.find(';', start);
    if (end == std::string_view::npos)
      end = base.size();
    std::string_view directive = base.substr(start, end - start);
    while (!directive.empty() && directive.front() == ' ')
      directive.remove_prefix(1);
    if (!directive.empty()) {
      if (!out.empty())
        out += "; ";
      out += directive;
      // Additions go only to directives that the base already has; a missing one is not created. A
      // directive without sources has no space, and its whole text is then the name.
      const std::string_view name = directive.substr(0, directive.find(' '));
      if (name == "script-src") {
        for (const auto hash : script_hashes)
          (out += ' ') += hash;
      } else if (name == "style-src" && !style_nonce.empty()) {
        ((out += " 'nonce-") += style_nonce) += '\'';
      } else if (name == "media-src") {
        if (!platform.media_origin.empty())
          (out += ' ') += platform.media_origin;
        // Proxies are presigned https addresses of the platform's storage, played directly.
        out += " https: blob:";
      } else if (name == "img-src" && !platform.media_origin.empty()) {
        (out += ' ') += platform.media_origin;
      } else if (name == "connect-src" &&
                 directive.find(" http://velkora.localhost") != std::string_view::npos) {
        // The offline store as this web view addresses it: velkora://localhost/<id>.
        out += " velkora:";
      }
    }
    start = end + 1;
  }
  return out;
}

std::string brotli_decompress(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state)
    throw PageFileError("brotli decoder unavailable");
  std::string out;
  size_t available_in = compressed.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  for (;;) {
    // The output size is not known beforehand, so the buffer grows in steps of four times the
    // input, but at least 64 KiB: 10,000 bytes give steps of 65,536, and 100,000 give 400,000.
    const size_t chunk = std::max<size_t>(compressed.size() * 4, 64 * 1024);
    const size_t used = out.size();
    out.resize(used + chunk);
    size_t available_out = chunk;
    // Taken anew in each round, because the resize may have moved the buffer. next_in and
    // available_in live outside the loop and carry the decoder's progress on.
    auto* next_out = reinterpret_cast<uint8_t*>(out.data() + used);
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Drops the part of the chunk that the decoder did not fill, so out.size() is again the number
    // of decoded bytes.
    out.resize(used + chunk - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // The file must be exactly one stream; input left over after its end is treated as damage.
      if (available_in != 0)
        throw PageFileError("trailing bytes after the brotli stream");
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
      continue;
    // The whole input was handed over at the start, so a wish for more means that the stream was
    // cut short. Empty input ends here too.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      throw PageFileError("truncated brotli stream");
    }
    throw PageFileError(std::string("damaged brotli stream: ") +
                        BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

PageResponse serve_page_file(const PageFileTable& table, std::string_view path,
                             std::string_view base_policy, const PlatformCspSources& platform) {
  const PageFile* file = resolve_page_path(table, path);
  if (file == nullptr)
    throw PageFileError("the page has no index.html");
  PageResponse out;
  out.path = std::string(file->path);
  // Uses the entry's path, not the requested one, so an unknown path answered by the index page is
  // still sent as HTML.
  out.content_type = content_type_for_path(file->path);
  out.body = brotli_decompress(file->brotli);
  if (ascii_iends_with(file->path, ".html") || ascii_iends_with(file->path, ".htm")) {
    // The same nonce must reach both the body and the policy, otherwise the browser rejects the
    // page's inline styles. The replacement covers the whole body, so a placeholder inside an
    // inline script would change that script and break the match with its hash.
    const std::string nonce = random_hex(16);
    replace_all(out.body, kStyleNoncePlaceholder, nonce);
    out.content_security_policy =
        page_content_security_policy(base_policy, file->script_hashes, nonce, platform);
  }
  return out;
}

}  // namespace velkora::context
