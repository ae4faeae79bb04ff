/*
 * Plays an upload service inside the test process and checks what the client sends. install()
 * routes five POST endpoints into serve(), which checks the envelope and token, runs the handler
 * for that step under mutex_, records the call, waits if the endpoint is held, and sends either a
 * scripted answer or the handler's reply. The handlers share uploads_: init opens an entry, part
 * announces digests, complete compares them with the bytes that PUTs left in store_, and
 * register_asset wants a completed upload. Handlers signal a broken rule by throwing, which
 * serve() turns into a 400 and an entry in faults_.
 */
#include "support/flow_capture_stand_in.h"

#include <stdexcept>
#include <utility>

#include "common/json_text.h"

namespace velkora::testing {
namespace {

// 5 << 20 is 5242880 bytes. init() derives the part count from it, and complete() requires exactly
// this size of each part but the last.
constexpr uint64_t kPartSize = 5 << 20;
// These paths serve three purposes: the route after the prefix, the value the envelope must repeat
// in "endpoint", and the key into scripts_ and holds_.
constexpr const char* kLogin = "/authenticate/api";
constexpr const char* kInit = "/upload/asset/init";
constexpr const char* kPart = "/upload/asset/part";
constexpr const char* kComplete = "/upload/asset/complete";
constexpr const char* kRegister = "/complete/upload";
// "/objects/" is the store's route and the rest begins the object's key, so complete() must look
// parts up under "fc/". Change both together.
constexpr const char* kPartPrefix = "/objects/fc/";

enum class Kind { Text, Integer, Array };

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "a string";
    case Kind::Integer:
      return "an integer";
    case Kind::Array:
      return "an array";
  }
  return "?";
}

bool is_kind(const json& value, Kind kind) {
  switch (kind) {
    case Kind::Text:
      return value.is_string();
    case Kind::Integer:
      return value.is_number_integer();
    case Kind::Array:
      return value.is_array();
  }
  return false;
}

// `data` must be an object of exactly these members, each of its kind.
void expect_members(const json& data, std::initializer_list<std::pair<const char*, Kind>> members) {
  if (!data.is_object())
    throw std::runtime_error("data is not an object: " + to_json_text(data));
  // Equal sizes plus finding each listed name below means there is no extra member, because the
  // keys of a JSON object are unique.
  if (data.size() != members.size())
    throw std::runtime_error("data has other members than expected: " + to_json_text(data));
  for (const auto& [name, kind] : members) {
    const auto it = data.find(name);
    if (it == data.end())
      throw std::runtime_error(std::string("data lacks ") + name);
    if (!is_kind(*it, kind))
      throw std::runtime_error(std::string(name) + " is not " + kind_name(kind));
  }
}

// `why` is built before the call even when the condition holds, so its expression must be valid in
// the good case too.
void expect(bool condition, const std::string& why) {
  if (!condition)
    throw std::runtime_error(why);
}

// Turns "abc" in double quotes into bare abc. The size test keeps a lone quote character from
// counting as both the opening and the closing one.
std::string unquoted(std::string etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
    etag = etag.substr(1, etag.size() - 2);
  return etag;
}

}  // namespace

void FlowCaptureStandIn::install(httplib::Server& server, const std::string& prefix) {
  for (const char* endpoint : {kLogin, kInit, kPart, kComplete, kRegister}) {
    // The prefix ends in a slash, so the endpoint's own is cut: "/v1/" and "/upload/asset/init"
    // give "/v1/upload/asset/init". serve() still gets the endpoint without the prefix, which is
    // what the envelope must name.
    const std::string route = prefix + std::string(endpoint).substr(1);
    server.Post(route, [this, endpoint](const httplib::Request& req, httplib::Response& res) {
      serve(endpoint, req, res);
    });
  }
  store_.install(server, "/objects/");
  // A part upload goes to the store with its digest and nothing of the service's.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    // These checks record faults without changing the response, so a test learns of them from
    // faults() and not from a failed PUT.
    if (req.method == "PUT" && req.path.starts_with(kPartPrefix)) {
      if (req.has_header("X-Token"))
        fault("PUT " + req.path + ": carries X-Token");
      if (req.has_header("Content-Type"))
        fault("PUT " + req.path + ": carries Content-Type " + req.get_header_value("Content-Type"));
      if (!req.has_header("Content-MD5"))
        fault("PUT " + req.path + ": no Content-MD5");
    }
    // Unhandled lets the request go on to its normal route; otherwise the store would never see
    // the PUT.
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

// Takes effect for later replies. Whether an upload has a key is settled when init() runs and does
// not change with a later call here.
void FlowCaptureStandIn::set_replies(FlowCaptureReplies replies) {
  std::lock_guard lock(mutex_);
  replies_ = std::move(replies);
}

void FlowCaptureStandIn::script(const std::string& endpoint, std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(mutex_);
  // New answers queue behind those not yet used, and serve() takes one from the front per accepted
  // call.
  auto& queue = scripts_[endpoint];
  queue.insert(queue.end(), answers.begin(), answers.end());
}

void FlowCaptureStandIn::hold(const std::string& endpoint) {
  std::lock_guard lock(mutex_);
  holds_.insert(endpoint);
}

bool FlowCaptureStandIn::wait_for_held(const std::string& endpoint,
                                       std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Counts calls waiting at this moment, so one that has already been released does not satisfy
  // it. The wait gives up the mutex, which serve() needs to get that far; on timeout the result is
  // false.
  return held_changed_.wait_for(lock, limit, [&] {
    const auto it = held_.find(endpoint);
    return it != held_.end() && it->second > 0;
  });
}

void FlowCaptureStandIn::release() {
  std::lock_guard lock(mutex_);
  // Lifts the holds of all endpoints at once. Held calls and wait_for_held() share one condition
  // variable, hence notify_all.
  holds_.clear();
  held_changed_.notify_all();
}

std::vector<json> FlowCaptureStandIn::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FlowCaptureStandIn::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

std::optional<std::string> FlowCaptureStandIn::asset(const std::string& asset_id) const {
  std::lock_guard lock(mutex_);
  const auto it = assets_.find(asset_id);
  if (it == assets_.end())
    return std::nullopt;
  return it->second;
}

// Locks mutex_, which is not recursive, so a caller that already holds it would deadlock.
void FlowCaptureStandIn::fault(const std::string& why) {
  std::lock_guard lock(mutex_);
  faults_.push_back(why);
}

void FlowCaptureStandIn::serve(const std::string& endpoint, const httplib::Request& req,
                               httplib::Response& res) {
  const auto refuse = [&](int status, const std::string& why) {
    fault("POST " + endpoint + ": " + why);
    res.status = status;
    res.set_content(to_json_text(json{{"error", why}}), "application/json");
  };
  if (req.get_header_value("Content-Type") != "application/json")
    return refuse(400, "Content-Type is not application/json");
  // With exceptions turned off, malformed text yields a discarded value instead of a throw.
  const json envelope = json::parse(req.body, nullptr, false);
  if (envelope.is_discarded())
    return refuse(400, "the body is not JSON");
  // Writing the parsed value again gives the one accepted spelling. A space after a colon, keys
  // out of order or a repeated key make the two texts differ.
  if (to_json_text(envelope) != req.body)
    return refuse(400, "the body is not compact JSON with sorted keys: " + req.body);
  // The object test must come first because value() throws on other types. A missing "endpoint"
  // reads as null, which equals no path.
  if (!envelope.is_object() || envelope.size() != 2 || !envelope.contains("data") ||
      envelope.value("endpoint", json()) != endpoint) {
    return refuse(400, "not the envelope of this endpoint: " + req.body);
  }
  if (endpoint == kLogin) {
    if (req.has_header("X-Token"))
      return refuse(400, "the login carries X-Token");
  } else if (req.get_header_value("X-Token") != account_.token) {
    return refuse(401, "X-Token is not the session's token");
  }

  int status = 200;
  json reply;
  // One lock spans the handler and the recording, so calls_ has the order in which the uploads
  // changed. account_ is read without it above because nothing alters it after construction.
  std::unique_lock lock(mutex_);
  try {
    // Wrong credentials set status to 401 without throwing, so such a login is recorded in calls_
    // and not in faults_.
    reply = endpoint == kLogin ? login(envelope["data"], status)
                               : answer(endpoint, envelope["data"], req);
  } catch (const std::exception& e) {
    // refuse() goes through fault(), which takes the same mutex.
    lock.unlock();
    return refuse(400, e.what());
  }
  // Recorded before the hold and before any scripted answer, so calls() also shows calls that are
  // still waiting or that end in a scripted error.
  calls_.push_back(envelope);
  if (holds_.count(endpoint) != 0) {
    ++held_[endpoint];
    held_changed_.notify_all();
    // Waiting releases the mutex, so other calls, release() and the getters can proceed meanwhile.
    held_changed_.wait_for(lock, std::chrono::minutes(1), [&] { return !holds_.count(endpoint); });
    --held_[endpoint];
  }
  // Looked up after the hold, so an answer scripted while the call waits still applies to it. The
  // handler's effects stay: if the first init is scripted to fail, upl_1 exists all the same and a
  // repeated init opens upl_2.
  auto script = scripts_.find(endpoint);
  if (script != scripts_.end() && !script->second.empty()) {
    const ScriptedAnswer scripted = std::move(script->second.front());
    script->second.erase(script->second.begin());
    lock.unlock();
    if (scripted.drop_connection)
      return TestHttpServer::drop_connection_of(req);
    res.status = scripted.status;
    for (const auto& [name, value] : scripted.headers)
      res.set_header(name, value);
    res.set_content(scripted.body, scripted.content_type);
    return;
  }
  res.status = status;
  res.set_content(to_json_text(reply), "application/json");
}

// Runs with mutex_ held by serve(). Registration needs no test of its own, being the one endpoint
// left once login is handled by the caller.
json FlowCaptureStandIn::answer(const std::string& endpoint, const json& data,
                                const httplib::Request& req) {
  if (endpoint == kInit)
    return init(data);
  if (endpoint == kPart)
    return part(data, req);
  if (endpoint == kComplete)
    return complete(data);
  return register_asset(data);
}

json FlowCaptureStandIn::login(const json& data, int& status) {
  expect_members(data, {{"api_id", Kind::Text}, {"api_key", Kind::Text}});
  if (data["api_id"] != account_.api_id || data["api_key"] != account_.api_key) {
    status = 401;
    return json{{"error", "invalid API credentials"}};
  }
  return json{
      {"data", {{"authenticated", true}, {"expires", 1893456000}, {"token", account_.token}}}};
}

json FlowCaptureStandIn::init(const json& data) {
  expect_members(data, {{"batch_name", Kind::Text},
                        {"content_type", Kind::Text},
                        {"file_size", Kind::Integer},
                        {"filename", Kind::Text},
                        {"part_count", Kind::Integer},
                        {"project_id", Kind::Text}});
  expect(data["content_type"] == "video/quicktime", "content_type is not video/quicktime");
  const auto size = data["file_size"].get<uint64_t>();
  // Rounds up, and an empty file still has one part: 5242880 bytes give 1, 5242881 give 2, 0 gives
  // 1.
  const uint64_t parts = size == 0 ? 1 : (size + kPartSize - 1) / kPartSize;
  expect(data["part_count"] == parts, "part_count does not fit file_size");

  // Entries are never removed from uploads_, so numbering by its size cannot repeat: the first
  // upload is upl_1 with ast_1.
  const std::string n = std::to_string(uploads_.size() + 1);
  const std::string upload_id = "upl_" + n;
  Upload upload;
  // When replies leave the key out it is stored as empty, and later part and complete calls must
  // send "" for it.
  upload.key =
      replies_.key ? "projects/" + data["project_id"].get<std::string>() + "/" + upload_id : "";
  upload.asset_id = "ast_" + n;
  upload.init = data;
  // Starts as an object so that a reply with all its members switched off is {} and not null.
  json reply = json::object();
  if (replies_.upload_id)
    reply["upload_id"] = upload_id;
  if (replies_.key)
    reply["key"] = upload.key;
  if (replies_.init_asset_id)
    reply["asset_id"] = upload.asset_id;
  uploads_[upload_id] = std::move(upload);
  return json{{"data", reply}};
}

json FlowCaptureStandIn::part(const json& data, const httplib::Request& req) {
  expect_members(data, {{"content_md5", Kind::Text},
                        {"key", Kind::Text},
                        {"part_number", Kind::Integer},
                        {"upload_id", Kind::Text}});
  const std::string upload_id = data["upload_id"];
  const auto it = uploads_.find(upload_id);
  expect(it != uploads_.end(), "unknown upload_id " + upload_id);
  Upload& upload = it->second;
  expect(!upload.completed, "the upload is complete already");
  expect(data["key"] == upload.key, "key is not the upload's");
  // A negative number wraps to a huge unsigned value and fails the upper bound below.
  const auto n = data["part_number"].get<uint64_t>();
  expect(n >= 1 && n <= upload.init["part_count"].get<uint64_t>(), "part_number out of range");
  const std::string md5 = data["content_md5"];
  // Sixteen bytes encode to 24 characters: fifteen make 20, and the last one makes two more plus
  // "==".
  expect(md5.size() == 24 && md5.ends_with("=="), "content_md5 is not Base64 of 16 bytes");
  // Asking again for the same part replaces its digest, so the latest announcement is the one
  // complete() compares.
  upload.announced[n] = md5;
  // Uses the port this request came in on, so the PUT reaches the same server whichever port it
  // was given.
  const std::string url = "http://127.0.0.1:" + std::to_string(req.local_port) + kPartPrefix +
                          upload_id + "/" + std::to_string(n) +
                          "?X-Amz-Expires=900&X-Amz-Signature=5be1c0ffee";
  return json{{"data", {{replies_.url_member, url}}}};
}

json FlowCaptureStandIn::complete(const json& data) {
  expect_members(data, {{"batch_name", Kind::Text},
                        {"etags", Kind::Array},
                        {"filename", Kind::Text},
                        {"key", Kind::Text},
                        {"parts", Kind::Array},
                        {"project_id", Kind::Text},
                        {"upload_id", Kind::Text}});
  const std::string upload_id = data["upload_id"];
  const auto it = uploads_.find(upload_id);
  expect(it != uploads_.end(), "unknown upload_id " + upload_id);
  Upload& upload = it->second;
  expect(data["key"] == upload.key, "key is not the upload's");
  for (const char* same : {"batch_name", "filename", "project_id"})
    expect(data[same] == upload.init[same], std::string(same) + " differs from init's");
  const auto count = upload.init["part_count"].get<uint64_t>();
  expect(data["parts"].size() == count && data["etags"].size() == count,
         "parts and etags must name every part");

  std::string bytes;
  // Parts must be listed in ascending order without gaps: index 0 carries part_number 1, and etags
  // follows the same order.
  for (uint64_t n = 1; n <= count; ++n) {
    const json& listed = data["parts"][n - 1];
    expect(listed.is_object() && listed.size() == 2 && listed.value("part_number", json()) == n &&
               listed.contains("etag") && listed["etag"].is_string(),
           "parts[" + std::to_string(n - 1) + "] is not {etag, part_number " + std::to_string(n) +
               "}");
    const std::string etag = listed["etag"];
    expect(data["etags"][n - 1] == etag, "etags and parts disagree");
    const std::optional<StoredObject> object =
        store_.get("fc/" + upload_id + "/" + std::to_string(n));
    expect(object.has_value(), "part " + std::to_string(n) + " was never stored");
    // Compared without surrounding quotes, so a client that sends them along fails here.
    expect(etag == unquoted(ObjectStore::etag_of(object->bytes)),
           "part " + std::to_string(n) + " has another ETag");
    // A part that was never announced reads as an empty digest and so does not match.
    expect(upload.announced[n] == ObjectStore::content_md5_of(object->bytes),
           "part " + std::to_string(n) + " is not the announced content_md5");
    // A 12 MiB file must arrive as 5, 5 and 2 MiB. The last part's size is settled by the total
    // checked after the loop.
    expect(n == count || object->bytes.size() == kPartSize,
           "part " + std::to_string(n) + " is not 5 MiB");
    bytes += object->bytes;
  }
  expect(bytes.size() == upload.init["file_size"].get<uint64_t>(),
         "the parts do not add up to file_size");
  // Set after the last check, so a refused complete leaves the upload open for another try. An
  // accepted one may be repeated too, as a client does after a scripted error.
  upload.completed = true;
  assets_[upload.asset_id] = std::move(bytes);
  json reply{{"status", "assembled"}};
  if (replies_.complete_asset_id)
    reply["asset_id"] = upload.asset_id;
  return json{{"data", reply}};
}

json FlowCaptureStandIn::register_asset(const json& data) {
  expect_members(data, {{"asset_id", Kind::Text},
                        {"batch_name", Kind::Text},
                        {"keys", Kind::Array},
                        {"project_id", Kind::Text}});
  // uploads_ is keyed by upload id, so the asset id has to be searched for.
  for (const auto& [id, upload] : uploads_) {
    if (upload.asset_id != data["asset_id"])
      continue;
    expect(upload.completed, "the asset's upload is not complete");
    // An upload opened without a key expects an empty array here, not an array holding an empty
    // string.
    expect(data["keys"] == (upload.key.empty() ? json::array() : json::array({upload.key})),
           "keys is not the upload's key");
    for (const char* same : {"batch_name", "project_id"})
      expect(data[same] == upload.init[same], std::string(same) + " differs from init's");
    return json{{"data", {{"registered", true}}}};
  }
  throw std::runtime_error("unknown asset_id " + data["asset_id"].get<std::string>());
}

}  // namespace velkora::testing
