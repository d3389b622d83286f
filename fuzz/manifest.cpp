// The manifest reader and the inline-signature status over arbitrary bytes: no crash, no hang, and
// the signature cut never grows the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manifest/manifest.hpp"
#include "manifest/signature.hpp"
#include "manifest/targets.hpp"

using namespace halcyra::manifest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = parse_manifest(text)) {
    if (const auto* channel = desktop_channel(*m)) {
      for (const auto& [target, _] : channel->platforms) (void)select_desktop_platform(channel, target);
    }
  } else if (m.error().message().empty()) {
    __builtin_trap();
  }
  if (signed_bytes(text).size() > text.size()) __builtin_trap();
  (void)signature_status(text, pinned_release_key());
  return 0;
}
