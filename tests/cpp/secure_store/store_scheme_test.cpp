// The `velkora` scheme's handler over a store built by hand.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "common/number_text.h"
#include "secure_store/store_format.h"
#include "secure_store/store_scheme.h"
#include "secure_store/stored_files.h"
#include "support/dir_app.h"
#include "support/temp_dir.h"

namespace velkora::secure_store {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A response with its stream already read out, so that tests compare plain values.
struct Served {
  int status = 0;
  Headers headers;
  std::string body;
};

// Each test gets its own fixture, and with it its own folder and states. `put` writes the pair of
// files of one download, `sign_in` sets the user, and `get` calls the handler directly and
// collects the answer.
class StoreScheme : public ::testing::Test {
 protected:
  StoreScheme() : app_(dir_.path()), store_(storage_dir(app_)) {}

  // A stored download of `owner`, version 2 unless `v1`.
  void put(const std::string& id, const std::string& content, const std::string& owner = "owner",
           bool v1 = false, ContentIv iv = testing::iv_of(0x0102030405060708ULL, ~0ULL - 20)) {
    // The key follows from the owner alone. The default IV leaves 21 blocks (0-20) before its low
    // half wraps, so block 21, at byte 21 x 16 = 336, is the first with a zero counter.
    const FileKey key = derive_key(owner);
    testing::write_text(enc_path(store_, id),
                        v1 ? testing::seal_v1(key, content) : testing::seal_v2(key, iv, content));
    // For a legacy file encryption_version stays absent, which the reader takes as version 1.
    DownloadMeta meta{.uid = owner, .file_id = id, .downloaded_at = "x", .encrypted = true};
    if (!v1)
      meta.encryption_version = 2;
    testing::write_text(meta_path(store_, id), download_meta_file_text(meta));
  }

  Served get(const std::string& uri, Headers headers = {}) {
    UriSchemeRequest request{.method = "GET", .uri = uri, .path = "", .headers = headers};
    CommandContext ctx{app_, states_};
    UriSchemeResponse response = serve_encrypted_file(request, ctx);
    // The body stays empty when there is no stream, as in the error answers.
    Served out{response.status, response.headers, {}};
    if (response.streamed) {
      // Odd-sized reads, so that pieces end inside cipher blocks.
      char buffer[7777];
      while (const size_t n = response.streamed->read(buffer, sizeof buffer))
        out.body.append(buffer, n);
      // The stream must deliver exactly the length it declares. The Content-Length header is
      // checked apart from this, in the tests.
      EXPECT_EQ(out.body.size(), response.streamed->length) << uri;
    }
    return out;
  }

  Served get_range(const std::string& id, const std::string& range) {
    return get("velkora://localhost/" + id, {{"Range", range}});
  }

  // Sets the user in the shared state under its mutex, without the command that the first test
  // goes through.
  void sign_in(std::optional<std::string> uid) {
    std::lock_guard lock(states_.app.mutex);
    states_.app.uid = std::move(uid);
  }

  // The order of these members matters: the constructor makes `app_` from `dir_` and `store_` from
  // `app_`, and members are built in the order of their declaration.
  testing::TempDir dir_;
  testing::DirApp app_;
  fs::path store_;
  // Starts with nobody signed in, so a test that expects content must call sign_in first.
  ManagedStates states_;
};

// Follows one download through the changes of user: nobody, another user, the owner, then nobody
// again. Only the owner gets the content; the others get 403 although the files are there.
TEST_F(StoreScheme, ServesOnlyTheOwnerSignedInThroughTheCommand) {
  const std::string content = testing::random_bytes(5000, 1);
  put("clip-1", content);
  EXPECT_EQ(get("velkora://localhost/clip-1").status, 403);
  sign_in("someone else");
  EXPECT_EQ(get("velkora://localhost/clip-1").status, 403);

  // The page's command sets the user the scheme compares with.
  std::promise<Answer> answered;
  // The command answers through a callback, and the promise hands that answer to the test.
  CommandContext ctx{app_, states_};
  ASSERT_TRUE(dispatch_command(command_table(), ctx, "set_current_uid", json{{"uid", "owner"}},
                               [&](Answer a) { answered.set_value(std::move(a)); }));
  // Waiting for the answer makes sure that the user is set before the next request. The text is
  // JSON's null, the answer of a command with nothing to return.
  EXPECT_EQ(answered.get_future().get().text, "null");

  const Served whole = get("velkora://localhost/clip-1");
  EXPECT_EQ(whole.status, 200);
  // The length is that of the content: the file has 5016 bytes, 16 of them the IV. The headers are
  // a list, so their order is compared too.
  EXPECT_EQ(whole.headers, (Headers{{"Content-Type", "video/mp4"},
                                    {"Accept-Ranges", "bytes"},
                                    {"Content-Length", "5000"}}));
  EXPECT_TRUE(whole.body == content);

  // Calling the command without a uid signs the user out.
  std::promise<Answer> cleared;
  ASSERT_TRUE(dispatch_command(command_table(), ctx, "set_current_uid", json::object(),
                               [&](Answer a) { cleared.set_value(std::move(a)); }));
  EXPECT_EQ(cleared.get_future().get().text, "null");
  EXPECT_EQ(get("velkora://localhost/clip-1").status, 403);
}

TEST_F(StoreScheme, RangesAnswerTheirBytesOrFourSixteen) {
  const std::string content = testing::random_bytes(1000, 2);
  put("r", content);
  sign_in("owner");
  // `first` and `last` are both inclusive and name the bytes expected in the body. They are not
  // read for status 416.
  struct Case {
    const char* range;
    int status;
    uint64_t first;
    uint64_t last;
  };
  // An end past the content is cut to 999, and a suffix longer than the content means all of it. A
  // bound that is not a number falls back to the start or the end of the content. A prefix other
  // than exactly `bytes=` leaves the header without effect, hence 200. A start past the last byte,
  // a start after the end and an empty suffix give 416.
  for (const Case& c : std::vector<Case>{
           {"bytes=0-", 206, 0, 999},
           {"bytes=100-5000", 206, 100, 999},
           {"bytes=-500", 206, 500, 999},  // the last 500 bytes
           {"bytes=-5000", 206, 0, 999},
           {"bytes=abc-10", 206, 0, 10},
           {"bytes=5-x", 206, 5, 999},
           {"bytes=0-1,5-9", 206, 0, 999},
           {"bytes=+3-+7", 206, 3, 7},
           {"bytes=bytes=3-4", 206, 3, 4},
           {"bytes=999-999", 206, 999, 999},
           {"bytes=17-260", 206, 17, 260},
           {"bytes=300-400", 206, 300, 400},  // across the counter's wrap at byte 336
           {"items=0-5", 200, 0, 999},
           {"Bytes=0-5", 200, 0, 999},
           {"bytes=1000-", 416, 0, 0},
           {"bytes=10-5", 416, 0, 0},
           {"bytes=-0", 416, 0, 0},
       }) {
    SCOPED_TRACE(c.range);
    const Served got = get_range("r", c.range);
    ASSERT_EQ(got.status, c.status);
    if (c.status == 416) {
      EXPECT_EQ(got.headers, (Headers{{"Content-Range", "bytes */1000"}}));
      EXPECT_TRUE(got.body.empty());
      continue;
    }
    // Both ends count: 17-260 is 260 - 17 + 1 = 244 bytes.
    const uint64_t length = c.last - c.first + 1;
    Headers want{{"Content-Type", "video/mp4"}, {"Accept-Ranges", "bytes"}};
    // Content-Range stands between Accept-Ranges and Content-Length, and a whole answer does not
    // have it.
    if (c.status == 206) {
      want.emplace_back("Content-Range",
                        "bytes " + int_text(c.first) + "-" + int_text(c.last) + "/1000");
    }
    want.emplace_back("Content-Length", int_text(length));
    EXPECT_EQ(got.headers, want);
    EXPECT_TRUE(got.body == content.substr(c.first, length));
  }
  // The header's name in any case.
  EXPECT_EQ(get("velkora://localhost/r", {{"range", "bytes=1-2"}}).body, content.substr(1, 2));
}

TEST_F(StoreScheme, LegacyAndEmptyContents) {
  sign_in("owner");
  const std::string content = testing::random_bytes(100, 3);
  put("old", content, "owner", /*v1=*/true);
  EXPECT_TRUE(get("velkora://localhost/old").body == content);
  // The range crosses the repeat of the 32-byte key: bytes 30 and 31 use its last two bytes, 32
  // and 33 its first two.
  EXPECT_TRUE(get_range("old", "bytes=30-33").body == content.substr(30, 4));

  put("empty", "");
  // An empty version 2 file still holds its 16-byte IV.
  ASSERT_EQ(fs::file_size(enc_path(store_, "empty")), 16u);
  // No byte of empty content can satisfy a range, yet the answer is 200 with length 0 and not 416.
  const Served empty = get_range("empty", "bytes=0-99");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers.back(), (std::pair<std::string, std::string>{"Content-Length", "0"}));

  // A version 2 file too short for its IV.
  put("short", "");
  // Only the content file is replaced, so the record still says version 2 while 10 bytes cannot
  // hold an IV of 16.
  testing::write_text(enc_path(store_, "short"), "0123456789");
  EXPECT_EQ(get("velkora://localhost/short").status, 500);
  EXPECT_EQ(get_range("short", "bytes=0-3").status, 500);
}

TEST_F(StoreScheme, MissingOrBrokenFilesAndTheirStatuses) {
  sign_in("owner");
  // Each download is written complete and then damaged in one place, so the status belongs to that
  // one fault.
  put("no-meta", "abc");
  fs::remove(meta_path(store_, "no-meta"));
  put("no-enc", "abc");
  fs::remove(enc_path(store_, "no-enc"));
  put("bad-meta", "abc");
  testing::write_text(meta_path(store_, "bad-meta"), R"({"uid":"owner"})");
  // A missing content file gives 404 even when the record is missing as well, as for `never`. With
  // the content there, a missing or incomplete record gives 500.
  for (const auto& [id, status] : std::vector<std::pair<std::string, int>>{
           {"no-meta", 500}, {"no-enc", 404}, {"bad-meta", 500}, {"never", 404}}) {
    const Served got = get("velkora://localhost/" + id);
    EXPECT_EQ(got.status, status) << id;
    EXPECT_TRUE(got.headers.empty() && got.body.empty()) << id;
  }
}

TEST_F(StoreScheme, IdsComeFromEveryUrlFormAndNeverLeaveTheStore) {
  sign_in("owner");
  put("abc def", "spaced");
  put("abc", "plain");
  put("%FF", "undecodable");
  put("a+b", "plus");
  // Covers percent-decoding, a query that is cut off, extra slashes around the id, the http and
  // https forms, and an id in the place of the host. A plus sign stays a plus and does not become
  // a space.
  for (const auto& [uri, body] : std::vector<std::pair<std::string, std::string>>{
           {"velkora://localhost/abc%20def?t=12", "spaced"},
           {"https://velkora.localhost//abc/", "plain"},
           {"http://velkora.localhost/abc", "plain"},
           {"velkora://abc", "plain"},
           {"velkora://localhost/%FF", "undecodable"},  // not UTF-8 once decoded: as written
           {"velkora://localhost/a+b", "plus"},
       }) {
    const Served got = get(uri);
    EXPECT_EQ(got.status, 200) << uri;
    EXPECT_EQ(got.body, body) << uri;
  }

  // Files that a path built from these ids would reach.
  const FileKey key = derive_key("owner");
  // These files are valid and belong to the signed-in user, so a lookup that reached one would
  // answer 200 and fail the test.
  const DownloadMeta meta{.uid = "owner", .file_id = "x", .downloaded_at = "x", .encrypted = true};
  for (const fs::path& folder : {store_ / "sub", dir_.path()}) {
    fs::create_directories(folder);
    testing::write_text(folder / "secret.enc", testing::seal_v1(key, "secret"));
    testing::write_text(folder / "secret.meta", download_meta_file_text(meta));
  }
  // A decoded `nul%00` ends at its NUL once it is handed to a C function as a path, and would then
  // name this file.
  testing::write_text(store_ / "nul", "");
  // Files that the empty id would name (hidden, and never listed), and that an id would reach
  // if the scheme's letters were taken out of its middle too.
  put("", "hidden");
  put("ab", "joined");
  // The slash may come plain or encoded, and the dots in either letter case of the encoding. The
  // answer is 404 each time, the same as for a file that does not exist.
  for (const std::string uri :
       {"velkora://localhost/sub/secret", "velkora://localhost/sub%2Fsecret",
        "velkora://localhost/..%2Fsecret", "velkora://localhost/%2e%2e%2Fsecret",
        "velkora://localhost/%2E%2E", "velkora://localhost/nul%00", "velkora://localhost/",
        "velkora://localhost//?t=1", "velkora://", "https://velkora.localhost/",
        "velkora://localhost/avelkora://localhost/b", "velkora://localhost/velkora://ab",
        "velkora://avelkora://b"}) {
    EXPECT_EQ(get(uri).status, 404) << uri;
  }
}

}  // namespace
}  // namespace velkora::secure_store
