#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "context/page_files.h"
#include "shell/uri_scheme.h"

namespace velkora::desktop {

// The loopback HTTP server that feeds media elements, which cannot load custom schemes in
// this web view. It listens on 127.0.0.1 at a port the system picks, answers only GET and HEAD
// requests whose Host is its own address (as "127.0.0.1:<port>" or "localhost:<port>") and
// whose path carries the token of this run, and streams byte ranges:
//   /asset/<token>/<percent-encoded absolute path>   a local file
//   /velkora/<token>/<fileId>                        the offline store
//   /page/<token>/<path>                             a file of the embedded page
//   /answer/<token>/<id>                             a held command answer, once
// It runs on a thread of its own; every open and read of a file, and every store request, runs
// on a worker, so a file that is slow to open or read holds up only its own request.
class MediaServer {
 public:
  // Answers a store request (given as a `velkora://localhost/<fileId>` request); empty: 404.
  using StoreHandler = std::function<UriSchemeResponse(const UriSchemeRequest&)>;

  MediaServer(const context::PageFileTable& page_files, StoreHandler store);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // Starts listening; throws std::runtime_error with the reason when it cannot.
  void start();

  std::string origin() const;  // "http://127.0.0.1:<port>"
  const std::string& token() const { return token_; }

  // Holds `bytes` for one GET of the answered URL ("http://localhost:<port>/answer/…": the
  // page's policy lets it fetch any local port); what is not fetched within a minute is
  // dropped. Any thread.
  std::string hold_answer(Bytes bytes);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string token_;
};

}  // namespace velkora::desktop
