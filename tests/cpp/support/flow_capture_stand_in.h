#pragma once

// A stand-in Flow Capture service on a TestHttpServer, strict about everything the client must
// get right, and its own object store for the presigned part uploads.
//
// - Every call is a POST of compact JSON with its keys sorted at every depth, Content-Type
//   application/json, the envelope {"data", "endpoint"} whose endpoint is the route's path.
// - POST {prefix}authenticate/api takes {"api_id", "api_key"} without X-Token and answers
//   {"data": {"authenticated", "expires", "token"}} (401 for other credentials); every other
//   call needs that token in X-Token.
// - /upload/asset/init {batch_name, content_type, file_size, filename, part_count, project_id}
//   opens an upload and answers its upload id, key and asset id; /upload/asset/part
//   {content_md5, key, part_number, upload_id} answers a presigned URL to the store route
//   "/objects/fc/{uploadId}/{partNumber}"; the store refuses a PUT whose Content-MD5 is not the
//   body's; /upload/asset/complete {batch_name, etags, filename, key, parts, project_id,
//   upload_id} checks every part against the store (its MD5 recomputed against the announced
//   content_md5, its ETag, the sizes) and assembles the asset; /complete/upload {asset_id,
//   batch_name, keys, project_id} registers it.
// A request that breaks a rule is answered 400 {"error": why} and the reason kept in faults().

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/test_http_server.h"

namespace velkora::testing {

struct FlowCaptureAccount {
  std::string api_id = "editor@example.test";
  std::string api_key = "fck_live_3b9d2a";
  std::string token = "fct_8c1f04e7b2a94d6e";
};

// How the service words its replies.
struct FlowCaptureReplies {
  bool upload_id = true;                     // init names the upload id
  bool key = true;                           // init names the key
  bool init_asset_id = true;                 // init names the asset id
  bool complete_asset_id = true;             // complete names the asset id
  std::string url_member = "presigned_url";  // the part reply's member for the URL
};

class FlowCaptureStandIn {
 public:
  explicit FlowCaptureStandIn(FlowCaptureAccount account = {}) : account_(std::move(account)) {}

  // Routes under `prefix` (which ends in "/"); the store under "/objects/".
  void install(httplib::Server& server, const std::string& prefix = "/");

  const FlowCaptureAccount& account() const { return account_; }
  void set_replies(FlowCaptureReplies replies);
  ObjectStore& store() { return store_; }

  // The next calls of `endpoint` ("/authenticate/api", "/upload/asset/init", …) get these
  // answers once their checks have passed.
  void script(const std::string& endpoint, std::vector<ScriptedAnswer> answers);

  // Calls of `endpoint` wait before their answer until release() (a minute at most).
  void hold(const std::string& endpoint);
  bool wait_for_held(const std::string& endpoint, std::chrono::milliseconds limit) const;
  void release();

  // The envelope of every call that passed its checks, in order.
  std::vector<nlohmann::json> calls() const;
  std::vector<std::string> faults() const;
  // The bytes of a completed upload's asset.
  std::optional<std::string> asset(const std::string& asset_id) const;

 private:
  struct Upload {
    std::string key;
    std::string asset_id;
    nlohmann::json init;                        // the init payload
    std::map<uint64_t, std::string> announced;  // part number → content_md5
    bool completed = false;
  };

  void serve(const std::string& endpoint, const httplib::Request& req, httplib::Response& res);
  // The reply to a call that passed the envelope checks; throws std::runtime_error for a fault.
  nlohmann::json answer(const std::string& endpoint, const nlohmann::json& data,
                        const httplib::Request& req);
  nlohmann::json login(const nlohmann::json& data, int& status);
  nlohmann::json init(const nlohmann::json& data);
  nlohmann::json part(const nlohmann::json& data, const httplib::Request& req);
  nlohmann::json complete(const nlohmann::json& data);
  nlohmann::json register_asset(const nlohmann::json& data);
  void fault(const std::string& why);

  FlowCaptureAccount account_;
  ObjectStore store_;
  mutable std::mutex mutex_;
  mutable std::condition_variable held_changed_;
  FlowCaptureReplies replies_;
  std::map<std::string, std::vector<ScriptedAnswer>> scripts_;
  std::set<std::string> holds_;
  std::map<std::string, size_t> held_;
  std::map<std::string, Upload> uploads_;  // by upload id
  std::map<std::string, std::string> assets_;
  std::vector<nlohmann::json> calls_;
  std::vector<std::string> faults_;
};

}  // namespace velkora::testing
