#pragma once

// The updater: reads the update manifest, compares versions, downloads the package and checks
// its minisign signature against the configured public key before anything is installed.
//
// The manifest is a JSON object: `version` (semantic version), optional `notes` and `date`
// (texts), and `platforms`, an object keyed by target ("linux-x86_64") whose values hold the
// package `url` and its `signature`: Base64 of the whole minisign signature file.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::desktop {

// A failed check, download or install; what() is the text the page receives.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};

std::optional<SemVer> parse_semver(std::string_view text);
// Semantic-version precedence: negative, zero or positive.
int compare_semver(const SemVer& a, const SemVer& b);

// A newer version on offer for this platform.
struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

// The offer of a manifest for `target`; nullopt when the manifest's version is not newer than
// `current_version` or it has no package for `target`. Throws UpdateError for a manifest that
// cannot be read.
std::optional<UpdateOffer> read_update_manifest(std::string_view json_text,
                                                std::string_view current_version,
                                                std::string_view target);

// Where an update may go. Only a self-contained build (a single-file application image the user
// owns) is replaced; a copy installed from a distribution package is updated through the
// system's package manager, so for it an update is only reported.
struct InstallTarget {
  enum class Kind { SelfContained, DistributionPackage };
  Kind kind = Kind::DistributionPackage;
  std::filesystem::path path;  // the file an update replaces (SelfContained)
};

// The running program's kind: a self-contained image when $APPIMAGE names the regular file it
// was started from.
InstallTarget detect_install_target();

// The manifest, the package and every redirect on the way are fetched over https only; an
// http URL is refused before anything is sent.
struct UpdaterConfig {
  std::string product_name;
  std::string current_version;
  std::string endpoint;
  std::string public_key;  // Base64 of the minisign public-key file; empty: none configured
  std::string target = "linux-x86_64";
  // Tests only: the certificate authority of a stand-in update server (a PEM file). Peers are
  // verified either way.
  std::string ca_file;
};

class Updater {
 public:
  explicit Updater(UpdaterConfig config);

  // Reads the manifest; the offer (or its absence) is remembered for download_and_install.
  std::optional<UpdateOffer> check();

  // Downloads the offer of the last check into the target's folder, verifies its signature and
  // only then moves it over the target. Throws UpdateError; on any failure the target is left
  // as it was and the download is removed.
  void download_and_install(const InstallTarget& target);

 private:
  UpdaterConfig config_;
  std::mutex mutex_;
  std::optional<UpdateOffer> offer_;
};

}  // namespace velkora::desktop
