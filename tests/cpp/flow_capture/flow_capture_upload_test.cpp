// flow_capture_upload_file against the stand-in service, run in this process so that a cancel
// can be sent and the file changed while an upload waits on the service.

#include "flow_capture/flow_capture_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "media/jobs/export_jobs.h"
#include "support/command_call.h"
#include "support/dir_app.h"
#include "support/flow_capture_stand_in.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "transfers/transfer_files.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testing::DirApp;
using testing::FlowCaptureReplies;
using testing::FlowCaptureStandIn;
using ::testing::IsEmpty;
using testing::ObjectStore;
using testing::ScriptedAnswer;
using testing::TempDir;
using testing::TestHttpServer;
using namespace std::chrono_literals;

// The part size, 5,242,880 bytes. Tests derive their file sizes from it, so kPart + 1 makes two
// parts, the second one byte long.
constexpr uint64_t kPart = 5 << 20;
constexpr const char* kEvent = "flow-capture-upload-progress";

// The service and the folders of one upload: the app's data folder, with the upload folder
// where the page renders, and a folder of the user's own media beside it.
struct Scene {
  TempDir dir;
  DirApp app{dir / "data"};
  fs::path renders = dir / "data" / kFlowCaptureUploadFolder;
  fs::path media = dir / "media";
  FlowCaptureStandIn fc;
  // The routes capture this, so a Scene must stay where it was built and cannot be copied or moved
  // while in use.
  TestHttpServer server{[this](httplib::Server& s) { fc.install(s, "/api/"); }};

  // The tests write their files straight away, so both folders have to exist first.
  Scene() {
    fs::create_directories(renders);
    fs::create_directories(media);
  }

  // A full, valid request; members of extra replace those of the same name or are added. The job
  // id depends on the process alone, so scenes share it, and a job left registered by one would
  // still be there for the next.
  json request(const fs::path& file, const json& extra = json::object()) const {
    json r{{"baseUrl", server.url("/api/")}, {"apiId", fc.account().api_id},
           {"apiKey", fc.account().api_key}, {"filePath", file.string()},
           {"projectId", "prj_42"},          {"jobId", "fc-job-" + std::to_string(::getpid())}};
    r.update(extra);
    return r;
  }
  // Blocks until the upload has ended. The request travels as JSON text in a string argument.
  Answer upload(const json& request) {
    return testing::call_command(app, "flow_capture_upload_file",
                                 json{{"request", to_json_text(request)}});
  }
  // The same command without waiting, for tests that must act while the upload is under way.
  std::future<Answer> start(const json& request) {
    return testing::start_command(app, "flow_capture_upload_file",
                                  json{{"request", to_json_text(request)}});
  }
  // Payloads in the order they were emitted, with events of other names left out.
  std::vector<json> progress() const {
    std::vector<json> out;
    for (const auto& [name, payload] : app.events()) {
      if (name == kEvent)
        out.push_back(payload);
    }
    return out;
  }
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const json& e : progress())
      out.push_back(e["step"]);
    return out;
  }
  // The order in which the calls reached the service, repeats included.
  std::vector<std::string> endpoints() const {
    std::vector<std::string> out;
    for (const json& call : fc.calls())
      out.push_back(call["endpoint"]);
    return out;
  }
  // The payload of the first call of `endpoint`.
  json payload(const std::string& endpoint) const {
    for (const json& call : fc.calls()) {
      if (call["endpoint"] == endpoint)
        return call["data"];
    }
    // A null value stands for an endpoint that was not called.
    return nullptr;
  }
};

// Looks in the process-wide registry under its mutex, since jobs may be changing on other threads.
// The jobs member may be unset, which counts as not registered.
bool registered(const std::string& id) {
  ExportJobRegistry& registry = EXPORT_JOBS();
  std::lock_guard lock(registry.mutex);
  return registry.jobs && registry.jobs->count(id) == 1;
}

// Follows one upload from login to registration and compares its events, service calls and headers
// in full. The size is one byte over a part, so the split, the order of the parts and the short
// last part are all exercised.
TEST(FlowCaptureUpload, SendsTheFileInPartsOfFiveMebibytesAndAnswersTheAssetId) {
  Scene scene;
  const std::string bytes = testing::varied_bytes(kPart + 1);
  const fs::path file = scene.renders / "Scene 4.mov";
  testing::write_bytes(file, bytes);
  const json request = scene.request(file);

  const Answer answer = scene.upload(request);
  ASSERT_EQ(answer.kind, Answer::Kind::Json) << answer.text;
  EXPECT_EQ(answer.text, R"("ast_1")");
  EXPECT_THAT(scene.fc.faults(), IsEmpty());
  // The contents are compared inside EXPECT_TRUE; with EXPECT_EQ a mismatch would print two
  // strings of over five million bytes.
  EXPECT_TRUE(scene.fc.asset("ast_1") == bytes);
  // The job's entry must go when the upload ends, or its id would stay taken.
  EXPECT_FALSE(registered(request["jobId"]));
  EXPECT_TRUE(fs::exists(file));  // the page removes it after a success

  // bytesUploaded is what was sent before the named part: 0 for part 1 and 5,242,880 for part 2.
  // The full size is reported again with "complete", once the asset is registered.
  const std::vector<json> expected_events{
      {{"assetName", "Scene 4.mov"}, {"fileSize", kPart + 1}, {"step", "authenticating"}},
      {{"step", "initialising"}},
      {{"bytesUploaded", 0},
       {"partNumber", 1},
       {"step", "uploading"},
       {"totalBytes", kPart + 1},
       {"totalParts", 2}},
      {{"bytesUploaded", kPart},
       {"partNumber", 2},
       {"step", "uploading"},
       {"totalBytes", kPart + 1},
       {"totalParts", 2}},
      {{"step", "finalising"}, {"totalParts", 2}},
      {{"assetId", "ast_1"}, {"step", "processing"}},
      {{"assetId", "ast_1"}, {"step", "complete"}, {"totalBytes", kPart + 1}},
  };
  EXPECT_EQ(scene.progress(), expected_events);

  const std::string key = "projects/prj_42/upl_1";
  // The digests are computed from the same two slices that the upload should cut, so a wrong
  // boundary changes them.
  const std::string md5_1 = ObjectStore::content_md5_of(bytes.substr(0, kPart));
  const std::string md5_2 = ObjectStore::content_md5_of(bytes.substr(kPart));
  const std::string etag_1 = ObjectStore::etag_of(bytes.substr(0, kPart));
  const std::string etag_2 = ObjectStore::etag_of(bytes.substr(kPart));
  // An ETag comes wrapped in quotes, which the service does not want. Leaving out the first and
  // last character turns a quoted abc, five characters long, into the three inside.
  const auto bare = [](const std::string& etag) { return etag.substr(1, etag.size() - 2); };
  // The exact sequence of service calls. Both parts are announced and sent before the upload is
  // completed, and the asset is registered last. The same ETags go twice to the completion call,
  // as a plain list and paired with part numbers that start at 1.
  const std::vector<json> expected_calls{
      {{"endpoint", "/authenticate/api"},
       {"data", {{"api_id", "editor@example.test"}, {"api_key", "fck_live_3b9d2a"}}}},
      {{"endpoint", "/upload/asset/init"},
       {"data",
        {{"batch_name", "Scene 4"},
         {"content_type", "video/quicktime"},
         {"file_size", kPart + 1},
         {"filename", "Scene 4.mov"},
         {"part_count", 2},
         {"project_id", "prj_42"}}}},
      {{"endpoint", "/upload/asset/part"},
       {"data",
        {{"content_md5", md5_1}, {"key", key}, {"part_number", 1}, {"upload_id", "upl_1"}}}},
      {{"endpoint", "/upload/asset/part"},
       {"data",
        {{"content_md5", md5_2}, {"key", key}, {"part_number", 2}, {"upload_id", "upl_1"}}}},
      {{"endpoint", "/upload/asset/complete"},
       {"data",
        {{"batch_name", "Scene 4"},
         {"etags", {bare(etag_1), bare(etag_2)}},
         {"filename", "Scene 4.mov"},
         {"key", key},
         {"parts",
          {{{"etag", bare(etag_1)}, {"part_number", 1}},
           {{"etag", bare(etag_2)}, {"part_number", 2}}}},
         {"project_id", "prj_42"},
         {"upload_id", "upl_1"}}}},
      {{"endpoint", "/complete/upload"},
       {"data",
        {{"asset_id", "ast_1"},
         {"batch_name", "Scene 4"},
         {"keys", {key}},
         {"project_id", "prj_42"}}}},
  };
  EXPECT_EQ(scene.fc.calls(), expected_calls);

  // The token goes with the service's calls only; the parts carry their digest alone.
  for (const auto& r : scene.server.requests()) {
    SCOPED_TRACE(r.method + " " + r.target);
    // PUT requests are the parts going to the object store at the URLs the service handed out. A
    // service token here would leak to a host that has no use for it.
    if (r.method == "PUT") {
      EXPECT_FALSE(r.header("X-Token"));
      EXPECT_FALSE(r.header("Content-Type"));
      // The path ends in the part number, which selects the digest to expect.
      EXPECT_EQ(r.header("Content-MD5"), r.path.ends_with("/1") ? md5_1 : md5_2);
    } else if (r.path != "/api/authenticate/api") {
      // The login is left out above because it is what obtains the token.
      EXPECT_EQ(r.header("X-Token"), scene.fc.account().token);
    }
  }
}

// Covers the edges of the division: one byte is one part, exactly kPart is also one part with no
// empty second one, and 2 * kPart + 7 is three parts, the last of seven bytes.
TEST(FlowCaptureUpload, CountsPartsFromTheSize) {
  for (const uint64_t size : {uint64_t{1}, kPart, 2 * kPart + 7}) {
    SCOPED_TRACE(size);
    Scene scene;
    const std::string bytes = testing::varied_bytes(size);
    testing::write_bytes(scene.renders / "clip.mov", bytes);
    EXPECT_EQ(scene.upload(scene.request(scene.renders / "clip.mov")).text, R"("ast_1")");
    EXPECT_THAT(scene.fc.faults(), IsEmpty());
    EXPECT_TRUE(scene.fc.asset("ast_1") == bytes);
    std::vector<uint64_t> uploaded;
    for (const json& e : scene.progress()) {
      if (e["step"] == "uploading")
        uploaded.push_back(e["bytesUploaded"]);
    }
    std::vector<uint64_t> expected;
    // One entry for each part start below the size; for three parts these are 0, 5,242,880 and
    // 10,485,760.
    for (uint64_t at = 0; at < size; at += kPart)
      expected.push_back(at);
    EXPECT_EQ(uploaded, expected);
  }
}

// A given asset name is used as it is, even when empty; otherwise the last component of the path
// is taken, and failing that a fixed name. The batch name is the name's last component without its
// extension: "a.b.mov" gives "a.b" and "dir/x.mov" gives "x". A dot in first place starts no
// extension, so ".mov" stays whole.
TEST(FlowCaptureUpload, NamesTheAssetAndItsBatch) {
  struct Case {
    const char* name;
    std::string file;  // under the data folder
    json asset_name;   // absent when null
    std::string file_name;
    std::string batch_name;
    std::string failure;  // empty: the upload succeeds
  };
  const Case cases[] = {
      {"from the path", "Scene 4.mov", nullptr, "Scene 4.mov", "Scene 4", ""},
      {"given", "clip.mov", "a.b.mov", "a.b.mov", "a.b", ""},
      {"given empty", "clip.mov", "", "", "", ""},
      {"dot first", "clip.mov", ".mov", ".mov", ".mov", ""},
      {"dot last", "clip.mov", "a.", "a.", "a", ""},
      {"with a folder", "clip.mov", "dir/x.mov", "dir/x.mov", "x", ""},
      {"parent", "clip.mov", "..", "..", "..", ""},
      // A path without a last component names a folder, which cannot be read as a file.
      {"no last component", "sub/..", nullptr, "multicam-export.mov", "multicam-export",
       "Read chunk 0 failed: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    // The folder has to exist for "sub/.." to resolve; the failure then comes from reading a
    // folder, not from a missing path.
    fs::create_directories(scene.renders / "sub");
    testing::write_bytes(scene.renders / "Scene 4.mov", "moov");
    testing::write_bytes(scene.renders / "clip.mov", "moov");
    json extra = json::object();
    // A null in the table leaves the member out of the request, so the name comes from the path.
    // An empty string is passed on and counts as a name.
    if (!c.asset_name.is_null())
      extra["assetName"] = c.asset_name;
    const Answer answer = scene.upload(scene.request(scene.renders.string() + "/" + c.file, extra));
    EXPECT_EQ(answer.text, c.failure.empty() ? R"("ast_1")" : c.failure);
    // The name is reported in the first event, before the service is called.
    EXPECT_EQ(scene.progress().at(0)["assetName"], c.file_name);
    // The case that fails has an init payload too, because the file's contents are first read
    // after the upload has been started at the service.
    const json init = scene.payload("/upload/asset/init");
    EXPECT_EQ(init["filename"], c.file_name);
    EXPECT_EQ(init["batch_name"], c.batch_name);
    EXPECT_THAT(scene.fc.faults(), IsEmpty());
  }
}

// The upload address is accepted under several names, and the asset id may come from the init
// reply when the completion reply has none. A missing object key is tolerated, but without an
// upload id or any asset id the upload fails and quotes the reply.
TEST(FlowCaptureUpload, TakesWhatTheServiceRepliesUnderItsOtherNames) {
  struct Case {
    const char* name;
    // A case names just the members it changes; the others keep their defaults.
    FlowCaptureReplies replies;
    std::string result;
  };
  const Case cases[] = {
      // The key goes on empty, and the asset is registered with no keys.
      {"no key", {.key = false}, R"("ast_1")"},
      {"URL under url", {.url_member = "url"}, R"("ast_1")"},
      {"URL under uploadUrl", {.url_member = "uploadUrl"}, R"("ast_1")"},
      {"asset id from init only", {.complete_asset_id = false}, R"("ast_1")"},
      {"no upload id",
       {.upload_id = false},
       R"(Init response missing upload_id. Raw: {"data":{"asset_id":"ast_1","key":"projects/prj_42/upl_1"}})"},
      {"no asset id",
       {.init_asset_id = false, .complete_asset_id = false},
       R"(Couldn't determine asset_id from init/complete responses. Complete raw: {"data":{"status":"assembled"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.fc.set_replies(c.replies);
    // Two parts, so the alternative names have to work for more than the first one.
    testing::write_bytes(scene.renders / "clip.mov", testing::varied_bytes(kPart + 3));
    EXPECT_EQ(scene.upload(scene.request(scene.renders / "clip.mov")).text, c.result);
    EXPECT_THAT(scene.fc.faults(), IsEmpty());
    // A failed case has no "complete" event, so the last event is checked for successes alone.
    if (c.result == R"("ast_1")") {
      EXPECT_EQ(scene.progress().back(),
                json({{"assetId", "ast_1"}, {"step", "complete"}, {"totalBytes", kPart + 3}}));
    }
  }
  // The same reply without a key, this time looking at what is sent on: an empty string in the
  // part and completion calls.
  Scene keyless;
  keyless.fc.set_replies({.key = false});
  testing::write_bytes(keyless.renders / "clip.mov", "moov");
  ASSERT_EQ(keyless.upload(keyless.request(keyless.renders / "clip.mov")).text, R"("ast_1")");
  EXPECT_EQ(keyless.payload("/upload/asset/part")["key"], "");
  EXPECT_EQ(keyless.payload("/upload/asset/complete")["key"], "");
  // The registration gets an empty array, not an array holding an empty string.
  EXPECT_EQ(keyless.payload("/complete/upload")["keys"], json::array());
}

// Breaks one stage at a time and checks that the failure names it, with the part number where
// there is one. The init case with null "data" shows that an upload id at the top level is not
// picked up when "data" is present.
TEST(FlowCaptureUpload, NamesTheStageThatFailed) {
  // The store's name for the first part: the upload id followed by the part number.
  const std::string object = "fc/upl_1/1";
  struct Case {
    const char* name;
    std::string endpoint;  // scripted call; empty for the store's first part
    ScriptedAnswer answer;
    std::string failure;
  };
  const Case cases[] = {
      {"login refused",
       "/authenticate/api",
       {401, R"({"error":"invalid API credentials"})"},
       R"(Auth: Flow Capture auth returned 401 Unauthorized: {"error":"invalid API credentials"})"},
      {"init refused",
       "/upload/asset/init",
       {500, "boom"},
       "Init: POST /upload/asset/init returned 500 Internal Server Error: boom"},
      {"init data null",
       "/upload/asset/init",
       {200, R"({"data":null,"upload_id":"upl_top"})"},
       R"(Init response missing upload_id. Raw: {"data":null,"upload_id":"upl_top"})"},
      {"part refused",
       "/upload/asset/part",
       {503, "busy"},
       "Part 1 init: POST /upload/asset/part returned 503 Service Unavailable: busy"},
      {"URL not a text",
       "/upload/asset/part",
       {200, R"({"data":{"presigned_url":42,"url":null}})"},
       R"(Part 1 response missing presigned URL. Raw: {"data":{"presigned_url":42,"url":null}})"},
      {"URL unreachable",
       "/upload/asset/part",
       {200, R"({"url":"http://127.0.0.1:1/p?sig=1"})"},
       "S3 PUT part 1 failed: Couldn't connect to server"},
      {"PUT forbidden",
       "",
       {403, "<Error><Code>AccessDenied</Code></Error>", "application/xml"},
       "S3 PUT part 1 returned 403 Forbidden: <Error><Code>AccessDenied</Code></Error>"},
      {"PUT without ETag", "", {200, ""}, "S3 PUT part 1 succeeded but no ETag returned"},
      {"complete refused",
       "/upload/asset/complete",
       {409, "already completed"},
       "Complete: POST /upload/asset/complete returned 409 Conflict: already completed"},
      {"registration refused",
       "/complete/upload",
       {500, "no project"},
       "complete/upload: POST /complete/upload returned 500 Internal Server Error: no project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    // Service calls and PUTs to the store are scripted in different places; an empty endpoint
    // selects the store.
    if (c.endpoint.empty())
      scene.fc.store().script(object, {c.answer});
    else
      scene.fc.script(c.endpoint, {c.answer});
    // Four bytes make a single part, so a script for part 1 is sure to be used and the stages
    // after it follow directly.
    testing::write_bytes(scene.renders / "clip.mov", "moov");
    const json request = scene.request(scene.renders / "clip.mov");
    const Answer answer = scene.upload(request);
    EXPECT_EQ(answer.kind, Answer::Kind::Failure);
    // Compares just the start, since a connection failure may add detail that differs between
    // systems.
    EXPECT_EQ(answer.text.substr(0, c.failure.size()), c.failure);
    // The job must be removed on a failure as well as after a success.
    EXPECT_FALSE(registered(request["jobId"]));
    EXPECT_TRUE(fs::exists(scene.renders / "clip.mov"));  // only a cancel removes it
  }
}

// These checks come before the login, so a request that cannot work costs no call, emits no event
// and leaves no job behind.
TEST(FlowCaptureUpload, StopsBeforeTheServiceWhenTheRequestOrFileCannotBeUsed) {
  Scene scene;
  testing::write_bytes(scene.renders / "empty.mov", "");
  const fs::path missing = scene.renders / "missing.mov";
  struct Case {
    const char* name;
    json request;
    std::string failure;
  };
  // The rest of the request is valid, so the missing member is the sole reason for the failure.
  json no_path = scene.request(missing);
  no_path.erase("filePath");
  const Case cases[] = {
      {"no file path", no_path,
       "Failed to parse Flow Capture upload request: missing field `filePath`"},
      {"missing file", scene.request(missing),
       "Couldn't stat upload file " + missing.string() +
           ": No such file or directory (os error 2)"},
      {"empty file", scene.request(scene.renders / "empty.mov"), "Upload file is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scene.upload(c.request).text, c.failure);
  }
  // Checked after the loop, as the cases share one scene: none of them may have reached the
  // server.
  EXPECT_TRUE(scene.server.requests().empty());
  EXPECT_TRUE(scene.app.events().empty());
  EXPECT_FALSE(registered(scene.request(missing)["jobId"]));
}

// A project id that is missing, empty or only whitespace is refused, but not until the login has
// succeeded.
TEST(FlowCaptureUpload, NeedsAProjectAfterTheLogin) {
  for (const json& project : {json(nullptr), json(""), json("  \t")}) {
    SCOPED_TRACE(project.dump());
    Scene scene;
    testing::write_bytes(scene.renders / "clip.mov", "moov");
    json request = scene.request(scene.renders / "clip.mov");
    // Null in the table stands for a request without the member, not for a member set to null.
    if (project.is_null())
      request.erase("projectId");
    else
      request["projectId"] = project;
    EXPECT_EQ(scene.upload(request).text,
              "Flow Capture project_id is required \u2014 set it in the Settings modal.");
    // The step "initialising" is announced before the project id is checked, so it appears
    // although no init call follows.
    EXPECT_EQ(scene.steps(), (std::vector<std::string>{"authenticating", "initialising"}));
    EXPECT_EQ(scene.endpoints(), std::vector<std::string>{"/authenticate/api"});
  }
}

// The lines of the trace file that record an abandoned upload.
std::vector<json> aborted_uploads(const fs::path& data_dir) {
  std::vector<json> out;
  // If the file cannot be opened, the loop does not run and the result is empty, which the
  // caller's comparison then reports.
  std::ifstream in(data_dir / "traces" / "trace.ndjson");
  for (std::string line; std::getline(in, line);) {
    const json record = json::parse(line);
    // A record without a name yields the empty default here instead of an exception, and is passed
    // over.
    if (record.value("name", "") == "aborted_upload") {
      EXPECT_EQ(record["category"], "export");
      out.push_back(record["props"]);
    }
  }
  return out;
}

// A cancelled upload may delete its file only when that file really lies in the upload folder,
// where the page renders temporary copies. A link there that leads to the user's media does not
// qualify: neither the link nor its target may go.
TEST(FlowCaptureUpload, CancelDeletesOnlyAFileRenderedForTheUpload) {
  struct Case {
    const char* name;
    bool in_renders;  // the file lies in the upload folder (else in the user's media)
    bool linked;      // it is reached through a link in the upload folder
    // The cancel comes while the first part's PUT waits for a store that reads nothing (else
    // while the service holds the upload's start); it ends that PUT at once.
    bool during_put;
    // Whether the file should be gone after the cancel.
    bool deleted;
  };
  const Case cases[] = {
      {"rendered, before the first part", true, false, false, true},
      {"rendered, while the first part is sent", true, false, true, true},
      {"user's file", false, false, false, false},
      {"user's file through a link", false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    // Tracing has to run before the upload starts, or the abandoned upload would leave no record
    // to check.
    ASSERT_EQ(testing::call_command(scene.app, "trace_start", json::object()).kind,
              Answer::Kind::Json);
    const fs::path target = (c.in_renders ? scene.renders : scene.media) / "A001C003.mov";
    // Two full parts, so a cancel during the first one still leaves work undone.
    testing::write_bytes(target, testing::varied_bytes(2 * kPart));
    fs::path file = target;
    if (c.linked) {
      // The request then names the link, while the existence check below looks at the file behind
      // it.
      file = scene.renders / "render.mov";
      fs::create_symlink(target, file);
    }
    const json request = scene.request(file);
    const std::string job = request["jobId"];

    // The upload waits at the service where the cancel is to come.
    if (c.during_put)
      scene.fc.store().hold_uploads("fc/upl_1/1", 0);
    else
      scene.fc.hold("/upload/asset/init");
    // The hold is already in place at this point; set after the start, it could come too late and
    // the upload would run past it.
    auto answer = scene.start(request);
    // Waits until the request has arrived, so the cancel falls at a known stage and not before the
    // job is registered.
    if (c.during_put)
      ASSERT_TRUE(scene.fc.store().wait_for_held_upload("fc/upl_1/1", 30s));
    else
      ASSERT_TRUE(scene.fc.wait_for_held("/upload/asset/init", 30s));
    // The job id links the cancel to the upload. A JSON null is the command's normal answer.
    EXPECT_EQ(testing::call_command(scene.app, "cancel_export", json{{"jobId", job}}).text, "null");
    // A held init call is let go so that the upload can carry on and notice the cancel. A held PUT
    // stays held: an answer then proves that the cancel itself ended the transfer.
    if (!c.during_put)
      scene.fc.release();

    // A held PUT answers well before the store's hold ends on its own.
    const bool answered = answer.wait_for(30s) == std::future_status::ready;
    // Comes before the assertion, which would otherwise leave the test with the store still
    // holding a request.
    scene.fc.store().release_uploads();
    // Without this, get below could block for good on an upload that does not end.
    ASSERT_TRUE(answered);
    const Answer result = answer.get();
    EXPECT_EQ(result.kind, Answer::Kind::Failure);
    EXPECT_EQ(result.text, "cancelled");
    EXPECT_FALSE(registered(job));
    EXPECT_EQ(fs::exists(target), !c.deleted);
    // is_symlink looks at the link itself, whereas exists follows it to the target.
    if (c.linked) {
      EXPECT_TRUE(fs::is_symlink(file));
    }
    // Ends the trace before its file is read.
    ASSERT_EQ(testing::call_command(scene.app, "trace_stop", json::object()).kind,
              Answer::Kind::Json);
    // The record holds the path of the deleted file, or false when the file was kept.
    const json deleted = c.deleted ? json(file.string()) : json(false);
    // Exactly one record is expected. partIndex counts from 0, unlike the part numbers sent to the
    // service, so it is 0 for a cancel before or during the first part.
    EXPECT_EQ(aborted_uploads(scene.app.app_data_dir()),
              std::vector<json>({{{"deletedTemp", deleted}, {"jobId", job}, {"partIndex", 0}}}));
    // "uploading" is announced when a part begins. A cancel seen after the init call stops before
    // that, and neither case adds a step for the cancel itself.
    std::vector<std::string> expected_steps{"authenticating", "initialising"};
    if (c.during_put)
      expected_steps.push_back("uploading");
    EXPECT_EQ(scene.steps(), expected_steps);
    EXPECT_THAT(scene.fc.faults(), IsEmpty());
  }
}

// The size and the part count are fixed when the file is first examined, so a later change must
// end the upload instead of storing a file that matches neither state. Chunks are counted from 0
// in these messages.
TEST(FlowCaptureUpload, AFileThatChangesAfterItWasExaminedFails) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string failure;
  };
  // The file begins as two parts, the second of 100 bytes. Cut to kPart - 9, the first read comes
  // up nine bytes short; cut to kPart, the first part is whole and the second finds nothing. With
  // "more" appended, data remains after the expected 100 bytes.
  const Case cases[] = {
      {"cut inside the first part", [](const fs::path& p) { fs::resize_file(p, kPart - 9); },
       "Read chunk 0 failed: unexpected end of file"},
      {"cut to the first part", [](const fs::path& p) { fs::resize_file(p, kPart); },
       "Read chunk 1 failed: unexpected end of file"},
      {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; },
       "Read chunk 1 failed: file grew during upload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    const fs::path file = scene.renders / "clip.mov";
    testing::write_bytes(file, testing::varied_bytes(kPart + 100));
    // Holding the init call opens a gap between examining the file and reading it, and the change
    // is made in that gap.
    scene.fc.hold("/upload/asset/init");
    auto answer = scene.start(scene.request(file));
    // By the time the call arrives the file has been examined, so the change cannot come too
    // early.
    ASSERT_TRUE(scene.fc.wait_for_held("/upload/asset/init", 30s));
    c.change(file);
    scene.fc.release();
    // A future that is not ready would make get block, so the test stops here instead.
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(answer.get().text, c.failure);
    EXPECT_FALSE(scene.fc.asset("ast_1"));
    // Without a completion call the service does not assemble the parts already sent, so no
    // damaged asset comes into being.
    EXPECT_THAT(scene.endpoints(), ::testing::Not(::testing::Contains("/upload/asset/complete")));
  }
}

}  // namespace
}  // namespace velkora
