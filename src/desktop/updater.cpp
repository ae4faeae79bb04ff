#include "desktop/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/fd_io.h"
#include "common/http_client.h"
#include "common/json_text.h"
#include "common/number_text.h"
#include "desktop/minisign.h"

namespace velkora::desktop {

namespace fs = std::filesystem;

constexpr uint64_t kMaxManifestBytes = 1 << 20;

// ---- versions -------------------------------------------------------------------------------

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<uint64_t> numeric_part(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0'))
    return std::nullopt;
  return parse_integer_text<uint64_t>(s);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos)
      return out;
    s.remove_prefix(at + 1);
  }
}

bool identifier_chars(std::string_view s) {
  return !s.empty() &&
         s.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") ==
             std::string_view::npos;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split(text.substr(plus + 1), '.')) {
      if (!identifier_chars(id))
        return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  std::string_view pre;
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    if (pre.empty())
      return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3)
    return std::nullopt;
  SemVer v;
  const auto major = numeric_part(core[0]);
  const auto minor = numeric_part(core[1]);
  const auto patch = numeric_part(core[2]);
  if (!major || !minor || !patch)
    return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (!pre.empty()) {
    for (std::string_view id : split(pre, '.')) {
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0'))
        return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  const auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major))
    return c;
  if (int c = cmp(a.minor, b.minor))
    return c;
  if (int c = cmp(a.patch, b.patch))
    return c;
  // A version without pre-release identifiers ranks above one with them.
  if (a.pre.empty() || b.pre.empty())
    return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = all_digits(x);
    const bool yn = all_digits(y);
    if (xn && yn) {
      if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y))
        return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  return cmp(a.pre.size(), b.pre.size());
}

// ---- the manifest ---------------------------------------------------------------------------

std::optional<UpdateOffer> read_update_manifest(std::string_view json_text,
                                                std::string_view current_version,
                                                std::string_view target) {
  const json manifest = json::parse(json_text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object())
    throw UpdateError("the update manifest is not a JSON object");
  const auto text_member = [&](const json& obj, const char* key) -> std::optional<std::string> {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
      return std::nullopt;
    if (!it->is_string())
      throw UpdateError(std::string("the update manifest's ") + key + " is not a text");
    return it->get<std::string>();
  };
  const auto version = text_member(manifest, "version");
  if (!version)
    throw UpdateError("the update manifest has no version");
  const auto offered = parse_semver(*version);
  if (!offered)
    throw UpdateError("the update manifest's version " + *version + " is not a semantic version");
  const auto current = parse_semver(current_version);
  if (!current)
    throw UpdateError("the running version " + std::string(current_version) + " is not valid");
  if (compare_semver(*offered, *current) <= 0)
    return std::nullopt;

  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object())
    throw UpdateError("the update manifest has no platforms");
  const auto entry = platforms->find(std::string(target));
  if (entry == platforms->end())
    return std::nullopt;
  if (!entry->is_object())
    throw UpdateError("the update manifest's " + std::string(target) + " entry is not an object");
  UpdateOffer offer;
  offer.version = *version;
  offer.current_version = std::string(current_version);
  offer.date = text_member(manifest, "date");
  offer.notes = text_member(manifest, "notes");
  const auto url = text_member(*entry, "url");
  const auto signature = text_member(*entry, "signature");
  if (!url || url->empty() || !signature || signature->empty())
    throw UpdateError("the update manifest's " + std::string(target) +
                      " entry needs a url and a signature");
  offer.url = *url;
  offer.signature = *signature;
  return offer;
}

// ---- install target -------------------------------------------------------------------------

InstallTarget detect_install_target() {
  InstallTarget target;
  if (const char* image = std::getenv("APPIMAGE"); image != nullptr && image[0] == '/') {
    std::error_code ec;
    if (fs::is_regular_file(image, ec)) {
      target.kind = InstallTarget::Kind::SelfContained;
      target.path = image;
      return target;
    }
  }
  std::error_code ec;
  target.path = fs::read_symlink("/proc/self/exe", ec);
  return target;
}

// ---- transfers ------------------------------------------------------------------------------

namespace {

HttpClientOptions client_options(const UpdaterConfig& config,
                                 std::chrono::milliseconds total_timeout) {
  HttpClientOptions options;
  options.user_agent = config.product_name + "/" + config.current_version;
  options.connect_timeout = std::chrono::seconds(30);
  options.total_timeout = total_timeout;
  options.max_redirects = 5;
  options.https_only = true;
  options.ca_file = config.ca_file;
  return options;
}

std::string refused_status(const HttpResponseHead& head) {
  return "the server answered " + http_status_text(head.status, head.reason);
}

}  // namespace

// ---- the updater ----------------------------------------------------------------------------

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {}

std::optional<UpdateOffer> Updater::check() {
  if (config_.endpoint.empty())
    throw UpdateError("no update endpoint is configured");
  HttpResponse response;
  try {
    HttpClient client(client_options(config_, std::chrono::seconds(60)));
    response = client.fetch({config_.endpoint, std::nullopt, {}}, kMaxManifestBytes);
  } catch (const HttpError& e) {
    throw UpdateError(std::string("the update check failed: ") + e.what());
  }
  if (!response.head.success())
    throw UpdateError("the update check failed: " + refused_status(response.head));
  if (response.truncated)
    throw UpdateError("the update manifest is larger than 1 MiB");
  auto offer = read_update_manifest(response.body, config_.current_version, config_.target);
  std::lock_guard lock(mutex_);
  offer_ = offer;
  return offer;
}

void Updater::download_and_install(const InstallTarget& target) {
  std::optional<UpdateOffer> offer;
  {
    std::lock_guard lock(mutex_);
    offer = offer_;
  }
  if (!offer)
    throw UpdateError("there is no update to install: check for an update first");
  if (target.kind != InstallTarget::Kind::SelfContained) {
    throw UpdateError(config_.product_name + " " + offer->version +
                      " is available, but this copy was installed from a distribution package: "
                      "update it with the system's package manager");
  }
  if (config_.public_key.empty())
    throw UpdateError("no update public key is configured, so no update can be verified");
  // Both are read before the download, so a bad key or signature costs no transfer.
  const MinisignPublicKey key = minisign_public_key_from_base64(config_.public_key);
  MinisignSignature signature;
  try {
    signature = parse_minisign_signature(decode_base64(offer->signature, "the update signature"));
  } catch (const MinisignError& e) {
    throw UpdateError(std::string("the update was refused: ") + e.what());
  }

  // The download stays private and not executable until it is verified. It is created only
  // once the server has answered with the package, so a refused transfer leaves nothing; it is
  // removed again unless it is installed.
  std::optional<TemporarySibling> download;
  std::optional<HttpResponseHead> refused;
  int write_error = 0;
  try {
    HttpClient client(client_options(config_, std::chrono::milliseconds(0)));
    client.send(
        {offer->url, std::nullopt, {}},
        [&](const HttpResponseHead& head) {
          if (!head.success()) {
            refused = head;
            return false;
          }
          download.emplace(target.path, 0600);
          return download->error() == 0;
        },
        [&](std::string_view piece) {
          write_error = write_all(download->file().get(), piece);
          return write_error == 0;
        });
  } catch (const HttpError& e) {
    throw UpdateError(std::string("the update download failed: ") + e.what());
  }
  if (refused)
    throw UpdateError("the update download failed: " + refused_status(*refused));
  if (download && download->error() != 0) {
    throw UpdateError("the update cannot be stored beside " + target.path.string() + ": " +
                      std::strerror(download->error()));
  }
  if (!download)  // a successful answer without a body
    download.emplace(target.path, 0600);
  if (write_error == 0 && ::fsync(download->file().get()) != 0)
    write_error = errno;
  if (write_error != 0)
    throw UpdateError(std::string("the update download failed: ") + std::strerror(write_error));

  try {
    verify_minisign_file(key, signature, download->path());
  } catch (const MinisignError& e) {
    throw UpdateError(std::string("the update was refused: ") + e.what());
  }

  int install_error = ::fchmod(download->file().get(), 0755) != 0 ? errno : download->place();
  if (install_error != 0)
    throw UpdateError("the update cannot be installed: " +
                      std::string(std::strerror(install_error)));
  std::lock_guard lock(mutex_);
  offer_.reset();
}

}  // namespace velkora::desktop
