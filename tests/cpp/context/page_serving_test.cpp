/*
 * Follows a page request from its path to the response: the table entry is looked up, its content
 * type comes from the extension, and the stored bytes are decompressed. An HTML page also gets a
 * security policy and a nonce, written into both policy and page; other files go out unchanged.
 * The helper functions are tested one by one first, then together through serve_page_file. Small
 * tables made with PageTableBuilder stand in for the app's real pages.
 */
#include "context/page_serving.h"

#include <gtest/gtest.h>

#include <regex>

#include "context/app_config.h"
#include "support/page_table.h"

namespace velkora::context {
namespace {

using velkora::testing::PageTableBuilder;

// An exact entry is found first, then the path with ".html" added, then the main page. A missing
// script therefore still resolves, to "/index.html".
TEST(PageFiles, RequestPathsResolveToTableEntries) {
  PageTableBuilder b;
  b.add("/about.html", "about").add("/assets/app.js", "js").add("/index.html", "index");
  const PageFileTable& table = b.table();
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/about", "/about.html"},              // the entry of the path followed by ".html"
      {"/assets/missing.js", "/index.html"},  // anything else: the main page
      {"/__velkora_playlists__.mp4", "/index.html"},
      {"/ASSETS/APP.JS", "/index.html"},  // paths are matched exactly
  };
  for (const auto& [path, entry] : cases) {
    const PageFile* f = resolve_page_path(table, path);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(f->path, entry) << path;
  }
  // Without a main page there is nothing to fall back on, and the lookup gives null; a caller has
  // to be ready for that.
  PageTableBuilder no_index;
  no_index.add("/a.js", "x");
  EXPECT_EQ(resolve_page_path(no_index.table(), "/b.js"), nullptr);
}

// The extension is compared without regard to case (".MOV") and is what follows the last dot, so
// "/archive.tar.gz" is judged by "gz" and gets the generic type.
TEST(PageFiles, ContentTypeFollowsTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-Ab12.js", "text/javascript; charset=utf-8"},
      {"/assets/index-Ab12.css", "text/css; charset=utf-8"},
      {"/assets/Montserrat-400-x.ttf", "font/ttf"},
      {"/assets/Montserrat-400-latin-x.woff2", "font/woff2"},
      {"/velkora-mark.svg", "image/svg+xml"},
      {"/avatar-bg.jpg", "image/jpeg"},
      {"/test/preview-placeholder.mp4", "video/mp4"},
      {"/clip.MOV", "video/quicktime"},
      {"/noextension", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases)
    EXPECT_EQ(content_type_for_path(path), type) << path;
}

// Additions go to the end of the matching directive: hashes to script-src, the nonce to style-src,
// the media origin to img-src and media-src. The whole string is compared, so the order of the
// sources counts too.
TEST(PageFiles, PolicyGainsHashesNonceAndPlatformSources) {
  // The hashes carry their own single quotes, as a policy needs them; the nonce is passed bare and
  // quoted by the function.
  const std::string_view hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
  EXPECT_EQ(
      page_content_security_policy(kContentSecurityPolicy, hashes, "n0nce",
                                   {"http://127.0.0.1:4242"}),
      "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' "
      "'unsafe-inline' 'nonce-n0nce'; img-src 'self' data: https: asset: https://asset.localhost "
      "http://127.0.0.1:4242; media-src 'self' http://velkora.localhost https://velkora.localhost "
      "asset: https://asset.localhost ipc: http://127.0.0.1:4242 https: blob:; connect-src 'self' "
      "https: "
      "http://localhost:* wss: http://velkora.localhost asset: https://asset.localhost ipc: "
      "velkora:; font-src 'self' data:");
  // Without hashes or a media origin only the nonce, https: and blob: are added.
  EXPECT_EQ(page_content_security_policy("script-src 'self'; style-src 'self'; media-src 'self'",
                                         {}, "n", {}),
            "script-src 'self'; style-src 'self' 'nonce-n'; media-src 'self' https: blob:");
}

// A browser accepts a nonced style only when the page's nonce equals the one in the policy, so
// both must come from the same response. Each placeholder in the page is filled, not just the
// first.
TEST(PageFiles, HtmlPagesGetAFreshNonceInPolicyAndPage) {
  const std::string blackout =
      "<style nonce=\"__VELKORA_STYLE_NONCE__\">body{background:#000}</style>"
      "<p nonce=\"__VELKORA_STYLE_NONCE__\"></p>";
  PageTableBuilder b;
  b.add("/blackout.html", blackout, {"'sha256-XYZ='"})
      .add("/font.ttf", std::string("\0\1\2__VELKORA_STYLE_NONCE__", 26))
      .add("/index.html", "<div id=\"app\"></div>");
  const PageFileTable& table = b.table();

  const PageResponse first = serve_page_file(table, "/blackout.html",
                                             "script-src 'self'; "
                                             "style-src 'self' 'unsafe-inline'",
                                             {});
  std::smatch m;
  // regex_match has to cover the entire policy. The match object refers into that string, so it is
  // taken from a named response that outlives it, not from a temporary.
  ASSERT_TRUE(std::regex_match(first.content_security_policy, m,
                               std::regex("script-src 'self' 'sha256-XYZ='; style-src 'self' "
                                          "'unsafe-inline' 'nonce-([0-9a-f]{32})'")))
      << first.content_security_policy;
  const std::string nonce = m[1];
  EXPECT_EQ(first.body, "<style nonce=\"" + nonce + "\">body{background:#000}</style><p nonce=\"" +
                            nonce + "\"></p>");
  EXPECT_EQ(first.content_type, "text/html; charset=utf-8");

  // A second request for the same page must not repeat the first nonce, since a reused one could
  // be predicted from an earlier response.
  const PageResponse second = serve_page_file(table, "/blackout.html", "style-src 'self'", {});
  EXPECT_EQ(second.content_security_policy.find(nonce), std::string::npos);

  // Other files are sent as they are, without a policy.
  const PageResponse font = serve_page_file(table, "/font.ttf", "style-src 'self'", {});
  // The font contains the placeholder text on purpose. Replacing it would alter a binary file, so
  // the 26 bytes, three control bytes and the 23-character placeholder, must come back untouched.
  EXPECT_EQ(font.body, std::string("\0\1\2__VELKORA_STYLE_NONCE__", 26));
  EXPECT_EQ(font.content_security_policy, "");
  EXPECT_EQ(font.content_type, "font/ttf");

  // The main page answers unknown paths, with its own policy.
  const PageResponse fallback = serve_page_file(table, "/nope.mp4", "style-src 'self'", {});
  // The response names the entry that was served, not the path that was asked for.
  EXPECT_EQ(fallback.path, "/index.html");
  EXPECT_EQ(fallback.body, "<div id=\"app\"></div>");
  EXPECT_NE(fallback.content_security_policy, "");
}

TEST(PageFiles, DamagedFilesFailTheirRequestOnly) {
  // Long enough that the halved stream below is really cut short, and compressed here so that its
  // exact bytes can be damaged.
  const std::string good = velkora::testing::brotli_compress(std::string(100000, 'x'));
  PageTableBuilder b;
  // add_raw takes bytes in their stored, compressed form. The three entries are a stream that
  // stops early, a complete stream with extra bytes behind it, and bytes that are no valid stream.
  b.add_raw("/a.js", good.substr(0, good.size() / 2))
      .add_raw("/b.js", good + "tail")
      .add_raw("/c.js", "\xff\xff\xff\xff")
      .add("/index.html", "ok");
  const PageFileTable& table = b.table();
  for (const char* path : {"/a.js", "/b.js", "/c.js"}) {
    EXPECT_THROW(serve_page_file(table, path, "", {}), PageFileError) << path;
  }
  // The table stays usable after the failures: a sound entry beside the damaged ones is still
  // served.
  EXPECT_EQ(serve_page_file(table, "/index.html", "", {}).body, "ok");
  // Shows that the undamaged stream decodes, so the failures above come from the damage and not
  // from the sample.
  EXPECT_EQ(brotli_decompress(good), std::string(100000, 'x'));
}

}  // namespace
}  // namespace velkora::context
