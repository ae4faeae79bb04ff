// The offline store's commands through the dispatcher, against the stand-in object store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "build_settings.h"
#include "common/text_codec.h"
#include "secure_store/store_format.h"
#include "secure_store/stored_files.h"
#include "support/command_call.h"
#include "support/dir_app.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "support/test_http_server.h"
#include "support/writer_child.h"

namespace velkora::secure_store {
namespace {

namespace fs = std::filesystem;
using testing::DirApp;
using testing::names_in;
using testing::ObjectStore;
using ::testing::StartsWith;
using testing::StoredObject;
using testing::TempDir;
using testing::TestHttpServer;

// Drives the store's download, list, lookup and delete commands through the dispatcher and checks
// both the answers and the files left on disk. Bodies come from a local HTTP server, and an app
// rooted in a temporary folder records the events that the tests read back. Content is decrypted
// with the key derived from the uid, and its HMAC is recomputed here, so a stored file and its
// record are checked against each other. One test runs downloads in child processes, so that they
// can be killed halfway.
fs::perms mode_of(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::all;
}

// Recomputes the tag a record should carry: HMAC-SHA256 over the given bytes, 32 bytes long,
// returned as hex text.
std::string hmac_of(const FileKey& key, std::string_view bytes) {
  unsigned char out[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out, &length);
  return hex_encode(std::string_view(reinterpret_cast<char*>(out), length));
}

class StoreCommands : public ::testing::Test {
 protected:
  // The /chunked route serves 300000 bytes that a test regenerates with the same two arguments, so
  // random_bytes must return the same bytes for the same arguments. store_ is only a path here;
  // tests that need the folder beforehand create it themselves.
  StoreCommands()
      : server_([this](httplib::Server& s) {
          objects_.install(s);
          testing::install_chunked_body(s, "/chunked", testing::random_bytes(300000, 9));
        }),
        app_(dir_.path()),
        store_(dir_ / "encrypted_files") {}

  Answer call(const std::string& command, json args) {
    return testing::call_command(app_, command, std::move(args));
  }
  // Fields in extra are added to the three basic arguments, or replace them when the key is the
  // same. The uid is user-1 unless overridden, so tests decrypt with derive_key("user-1").
  Answer download(const std::string& id, const std::string& path, json extra = json::object()) {
    json args{{"fileId", id}, {"url", server_.url(path)}, {"uid", "user-1"}};
    args.update(extra);
    return call("download_file", args);
  }
  // Picks the payloads of one event name out of all that the app has recorded, in their order.
  // Events of earlier downloads in the same test are still among them.
  std::vector<json> events(const std::string& name) const {
    std::vector<json> out;
    for (const auto& [event, payload] : app_.events()) {
      if (event == name)
        out.push_back(payload);
    }
    return out;
  }

  // The order of these members matters. The server's routes use objects_, and app_ and store_ are
  // built from dir_, so each is declared after what it needs and destroyed before it.
  ObjectStore objects_;
  TestHttpServer server_;
  TempDir dir_;
  DirApp app_;
  fs::path store_;
};

TEST_F(StoreCommands, DownloadEncryptsTheBodyWithItsRecordAndReportsEachPiece) {
  const std::string body = testing::random_bytes(3 << 20, 1);
  objects_.put("rushes/A001.mov", StoredObject{.bytes = body, .piece_size = 256 << 10});
  // An explicit null packageName must end up as an absent value in the record, which is checked
  // below.
  const Answer answer = download("A001", "/objects/rushes/A001.mov",
                                 {{"fileName", "A001.mov"}, {"packageName", nullptr}});
  ASSERT_EQ(answer.kind, Answer::Kind::Json) << answer.text;
  EXPECT_EQ(answer.text, "null");

  EXPECT_EQ(names_in(store_), (std::vector<std::string>{"A001.enc", "A001.meta"}));
  EXPECT_EQ(mode_of(store_), fs::perms::owner_all);
  EXPECT_EQ(mode_of(store_ / "A001.enc"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode_of(store_ / "A001.meta"), fs::perms::owner_read | fs::perms::owner_write);

  const FileKey key = derive_key("user-1");
  const std::string sealed = testing::file_text(store_ / "A001.enc");
  // The stored file is the body plus 16 bytes, the IV at its front: 3145728 bytes become 3145744.
  ASSERT_EQ(sealed.size(), body.size() + 16);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
  EXPECT_TRUE(testing::open_v2(key, sealed) == body);

  const std::string record = testing::file_text(store_ / "A001.meta");
  const DownloadMeta meta = read_download_meta(record);
  EXPECT_EQ(meta.uid, "user-1");
  EXPECT_EQ(meta.file_id, "A001");
  EXPECT_TRUE(meta.encrypted);
  EXPECT_EQ(meta.file_name, "A001.mov");
  EXPECT_EQ(meta.file_size, body.size());
  EXPECT_FALSE(meta.package_name);
  EXPECT_EQ(meta.encryption_version, 2u);
  // The tag covers the whole stored file, IV included, and not the plain body.
  EXPECT_EQ(meta.hmac, hmac_of(key, sealed));
  EXPECT_EQ(meta.downloaded_at.substr(0, 4), now_iso().substr(0, 4));
  // Writing the parsed record out again must give the same text, so the file holds nothing that
  // the parser drops or the writer formats differently.
  EXPECT_EQ(record, download_meta_file_text(meta));

  const auto progress = events("download-progress");
  ASSERT_GE(progress.size(), 2u);
  uint64_t previous = 0;
  for (const json& e : progress) {
    const uint64_t downloaded = e["downloaded"];
    // Starting from 0 and strictly rising, so an event for zero bytes or a repeated count fails
    // too.
    EXPECT_GT(downloaded, previous);
    previous = downloaded;
    // The percentage is cut off, not rounded: at 262144 of 3145728 bytes it is 8.33, reported as
    // 8.
    EXPECT_EQ(e, (json{{"downloaded", downloaded},
                       {"fileId", "A001"},
                       {"progress", uint32_t(double(downloaded) / double(body.size()) * 100)},
                       {"total", body.size()}}));
  }
  EXPECT_EQ(previous, body.size());
  // Completion is the very last event, after the progress event that reached the full size.
  EXPECT_EQ(app_.events().back(),
            (std::pair<std::string, json>{"download-complete", json{{"fileId", "A001"}}}));
}

TEST_F(StoreCommands, BodiesWithoutALengthAndEmptyBodies) {
  objects_.put("empty", StoredObject{.bytes = ""});
  ASSERT_EQ(download("chunky", "/chunked").text, "null");
  // Without an announced length there is nothing to divide by, so total and progress stay 0 while
  // downloaded still counts up to 300000.
  for (const json& e : events("download-progress")) {
    EXPECT_EQ(e["total"], 0);
    EXPECT_EQ(e["progress"], 0);
  }
  EXPECT_EQ(events("download-progress").back()["downloaded"], 300000);
  EXPECT_TRUE(testing::open_v2(derive_key("user-1"), testing::file_text(store_ / "chunky.enc")) ==
              testing::random_bytes(300000, 9));

  // Both downloads record into the same app, so the count is taken first to show that an empty
  // body adds no progress event. It still adds a completion.
  const size_t before = events("download-progress").size();
  ASSERT_EQ(download("nothing", "/objects/empty", {{"packageName", "Day 1"}}).text, "null");
  EXPECT_EQ(events("download-progress").size(), before);
  EXPECT_EQ(events("download-complete").size(), 2u);
  // An empty body is stored as its 16-byte IV alone.
  EXPECT_EQ(fs::file_size(store_ / "nothing.enc"), 16u);
  const DownloadMeta meta = read_download_meta(testing::file_text(store_ / "nothing.meta"));
  EXPECT_EQ(meta.file_size, 0u);
  EXPECT_EQ(meta.package_name, "Day 1");
  EXPECT_FALSE(meta.file_name);
}

TEST_F(StoreCommands, AFailedDownloadLeavesTheStoreAsItWas) {
  const std::string first = testing::random_bytes(1 << 20, 2);
  objects_.put("clip", StoredObject{.bytes = first});
  ASSERT_EQ(download("clip", "/objects/clip").text, "null");
  const std::string enc = testing::file_text(store_ / "clip.enc");
  const std::string meta = testing::file_text(store_ / "clip.meta");

  objects_.put("broken",
               StoredObject{.bytes = testing::random_bytes(4 << 20, 3), .drop_after = 1 << 20});
  // One byte over 10 GiB, which is 10737418240. The body is only three bytes, so the refusal has
  // to come from the announced length.
  const testing::RawHttpCapture too_big(
      "HTTP/1.1 200 OK\r\nContent-Length: 10737418241\r\nConnection: close\r\n\r\nabc");
  const testing::RawHttpCapture just_fits(
      "HTTP/1.1 200 OK\r\nContent-Length: 10737418240\r\nConnection: close\r\n\r\nabc");
  struct Case {
    const char* name;
    std::string url;
    std::string failure;  // the start of it
  };
  // Each case aims at the id already stored, but as user-2, so a record replaced by a failed
  // download would differ from the one saved above.
  for (const Case& c : std::vector<Case>{
           {"missing", server_.url("/objects/none"), "Download HTTP 404 Not Found"},
           {"dropped", server_.url("/objects/broken"), "Transferred a partial file"},
           {"announced over 10 GiB", too_big.url("/x"), "File exceeds maximum download size"},
           // Exactly 10 GiB passes the check; this body then ends short.
           {"announced 10 GiB", just_fits.url("/x"), "Transferred a partial file"},
           {"not http", "ftp://127.0.0.1/x", "Unsupported protocol"},
       }) {
    SCOPED_TRACE(c.name);
    const Answer answer =
        call("download_file", json{{"fileId", "clip"}, {"url", c.url}, {"uid", "user-2"}});
    ASSERT_EQ(answer.kind, Answer::Kind::Failure);
    EXPECT_THAT(answer.text, StartsWith(c.failure));
    // The exact list of names also shows that no partly written file stays behind.
    EXPECT_EQ(names_in(store_), (std::vector<std::string>{"clip.enc", "clip.meta"}));
    EXPECT_TRUE(testing::file_text(store_ / "clip.enc") == enc);
    EXPECT_EQ(testing::file_text(store_ / "clip.meta"), meta);
  }
  // The one completion belongs to the first download; the failures add none.
  EXPECT_EQ(events("download-complete").size(), 1u);

  // Downloading again replaces both files, with a new IV.
  ASSERT_EQ(download("clip", "/objects/clip").text, "null");
  // The body and key are the same as before, so it is the new IV in the first 16 bytes that
  // changes the encrypted bytes, and with them the tag.
  const std::string again = testing::file_text(store_ / "clip.enc");
  EXPECT_NE(again.substr(0, 16), enc.substr(0, 16));
  EXPECT_NE(read_download_meta(testing::file_text(store_ / "clip.meta")).hmac,
            read_download_meta(meta).hmac);
  EXPECT_TRUE(testing::open_v2(derive_key("user-1"), again) == first);
}

TEST_F(StoreCommands, IdsThatCouldLeaveTheStoreOrHideInItTouchNothing) {
  objects_.put("x", StoredObject{.bytes = "x"});
  // With this folder present, the id "a/b" names a place that could be written, so its refusal
  // can't come from a missing parent folder.
  fs::create_directories(dir_ / "encrypted_files/a");
  // The path that the id "../victim" would reach once .enc is appended.
  testing::write_text(dir_ / "victim.enc", "keep");
  // The explicit length 3 keeps the NUL inside the id; built from the bare literal, the string
  // would end after "x".
  for (const std::string& id :
       std::vector<std::string>{"../victim", "a/b", "..", std::string("x\0y", 3), ""}) {
    SCOPED_TRACE(id);
    const Answer answer = download(id, "/objects/x");
    EXPECT_EQ(answer.kind, Answer::Kind::Failure);
    EXPECT_THAT(answer.text, StartsWith("Invalid file id "));
    // Only the download reports a bad id as a failure. Lookup answers false and delete answers
    // null, just as for an id that was never stored.
    EXPECT_EQ(call("is_downloaded", json{{"fileId", id}}).text, "false");
    EXPECT_EQ(call("delete_file", json{{"fileId", id}}).text, "null");
  }
  // The id is checked before any connection is made, so the server sees no request.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(testing::file_text(dir_ / "victim.enc"), "keep");
  EXPECT_EQ(names_in(store_), std::vector<std::string>{"a"});
}

TEST_F(StoreCommands, ListIsAndDeleteOverAMixedStore) {
  fs::create_directories(store_);
  // Sets only some of the fields. The ones left unset must not show up in the listing at all, not
  // even as null.
  const auto record = [](const std::string& id) {
    return download_meta_file_text(
        DownloadMeta{.uid = "u", .file_id = id, .downloaded_at = "t", .encrypted = true});
  };
  testing::write_text(store_ / "a.enc", "x");
  testing::write_text(store_ / "a.meta", record("a"));
  testing::write_text(store_ / "only.meta", record("only"));  // listed without its content
  testing::write_text(store_ / "junk.meta", "not a record");
  // The suffix is matched by case, so this valid record is not listed.
  testing::write_text(store_ / "SHOUT.META", record("SHOUT"));
  testing::write_text(store_ / "orphan.enc", "x");
  // What an older build stored under the empty id: hidden files that no command reaches.
  testing::write_text(store_ / ".enc", "x");
  testing::write_text(store_ / ".meta", record(""));

  const Answer listed = call("list_downloads", json::object());
  ASSERT_EQ(listed.kind, Answer::Kind::Json) << listed.text;
  // Collecting the records in a set makes the check independent of the order in which the folder
  // is read.
  std::set<std::string> records;
  for (const json& r : json::parse(listed.text))
    records.insert(to_json_text(r));
  EXPECT_EQ(records, (std::set<std::string>{
                         R"({"downloadedAt":"t","encrypted":true,"fileId":"a","uid":"u"})",
                         R"({"downloadedAt":"t","encrypted":true,"fileId":"only","uid":"u"})"}));
  // Compact, in the record's own key order.
  EXPECT_NE(listed.text.find(R"({"uid":"u","fileId":"a","downloadedAt":"t","encrypted":true})"),
            std::string::npos);

  // The content file decides, not the record: "orphan" counts as downloaded without a record,
  // while "only" has a record but no content and does not.
  for (const auto& [id, stored] : std::vector<std::pair<std::string, bool>>{
           {"a", true}, {"orphan", true}, {"", false}, {"only", false}, {"never", false}}) {
    EXPECT_EQ(call("is_downloaded", json{{"fileId", id}}).text, stored ? "true" : "false") << id;
  }

  // Deleting "only" removes its record though there is no content to remove. The empty id and the
  // unknown one also answer null but change nothing.
  for (const std::string id : {"", "only", "never"})
    EXPECT_EQ(call("delete_file", json{{"fileId", id}}).text, "null") << id;
  EXPECT_EQ(names_in(store_), (std::vector<std::string>{".enc", ".meta", "SHOUT.META", "a.enc",
                                                        "a.meta", "junk.meta", "orphan.enc"}));

  // A content that cannot be removed keeps its record too.
  fs::remove(store_ / "a.enc");
  // A folder in place of the content file makes its removal fail.
  fs::create_directories(store_ / "a.enc/inside");
  const Answer refused = call("delete_file", json{{"fileId", "a"}});
  EXPECT_EQ(refused.kind, Answer::Kind::Failure);
  EXPECT_THAT(refused.text, StartsWith("Is a directory (os error"));
  EXPECT_TRUE(fs::exists(store_ / "a.meta"));
}

// What another user listing the data folder would find: only stored downloads, never the
// pending content of one whose process was killed. Writers still at work keep their files.
TEST(StoreKilledDownloads, LeaveNothingOnceTheStoreIsUsedAgain) {
  TempDir xdg;
  // The child processes get this temporary folder as XDG_DATA_HOME and keep their data under the
  // identifier inside it, so they share one store with the app created further down.
  const fs::path data = xdg / settings::kIdentifier;
  const fs::path store = data / "encrypted_files";
  const std::vector<std::pair<std::string, std::string>> env{
      {"XDG_DATA_HOME", xdg.path().string()}};
  // 64 KiB of a body of 1 MiB, then nothing more: each download stays in the middle.
  const testing::RawHttpCapture stalling(
      "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(65536, 'x'), 0, true);
  const auto download_args = [&](const std::string& id) {
    return json{{"fileId", id}, {"url", stalling.url("/clip")}, {"uid", "user-1"}}.dump();
  };
  // Matches the name of content still being written, such as "killed.enc.1.tmp", but not the
  // finished "killed.enc".
  const auto pending_of = [](std::string id) {
    return [id](std::string_view name) {
      return name.starts_with(id + ".enc.") && name.ends_with(".tmp");
    };
  };

  testing::WriterChild killed("download_file", download_args("killed"), env);
  const fs::path left = killed.wait_for_file(store, pending_of("killed"), 16);
  killed.kill();
  // The kill must leave the pending file behind, or the cleanup checked below would prove nothing.
  ASSERT_TRUE(fs::exists(left));
  testing::WriterChild running("download_file", download_args("running"), env);
  const fs::path live = running.wait_for_file(store, pending_of("running"), 16);

  // The store's first use in this process clears what the killed download left.
  DirApp app(data);
  EXPECT_EQ(testing::call_command(app, "list_downloads", json::object()).text, "[]");
  // The running child's file survives while the killed one's is gone, so clearing must tell a live
  // writer from a dead one.
  EXPECT_EQ(names_in(store), std::vector<std::string>{live.filename()});

  // And so does every download.
  running.kill();
  // This app has already used the store once, so removing the second child's file now falls to the
  // download itself.
  ObjectStore objects;
  objects.put("clip", StoredObject{.bytes = "stored"});
  const TestHttpServer server([&](httplib::Server& s) { objects.install(s); });
  ASSERT_EQ(testing::call_command(
                app, "download_file",
                json{{"fileId", "kept"}, {"url", server.url("/objects/clip")}, {"uid", "user-1"}})
                .text,
            "null");
  EXPECT_EQ(names_in(store), (std::vector<std::string>{"kept.enc", "kept.meta"}));
}

// A plain file occupies the store's path, so the folder can't be created. Listing and lookup then
// answer as for an empty store instead of failing.
TEST_F(StoreCommands, ListingAStoreThatCannotBeMadeAnswersEmpty) {
  testing::write_text(dir_ / "encrypted_files", "a file where the folder belongs");
  EXPECT_EQ(call("list_downloads", json::object()).text, "[]");
  EXPECT_EQ(call("is_downloaded", json{{"fileId", "a"}}).text, "false");
}

}  // namespace
}  // namespace velkora::secure_store
