// Update manifests on any text: an offer, none, or UpdateError; an offer is always newer than
// the running version, and its signature is read or refused with MinisignError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/minisign.h"
#include "desktop/updater.h"

using namespace velkora::desktop;

// Input: the running version NUL the manifest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const size_t split = input.find('\0');
  if (split == std::string_view::npos)
    return 0;
  const std::string_view current = input.substr(0, split);
  const std::string_view manifest = input.substr(split + 1);

  std::optional<UpdateOffer> offer;
  try {
    offer = read_update_manifest(manifest, current, "linux-x86_64");
  } catch (const UpdateError&) {
    return 0;
  }
  if (!offer)
    return 0;
  const auto offered = parse_semver(offer->version);
  const auto running = parse_semver(current);
  if (!offered || !running || compare_semver(*offered, *running) <= 0 ||
      compare_semver(*running, *offered) >= 0 || offer->url.empty())
    std::abort();
  try {
    parse_minisign_signature(decode_base64(offer->signature, "the update signature"));
  } catch (const MinisignError&) {
  }
  return 0;
}
