#include "support/release_fixture.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sha256.hpp"
#include "release_signing.hpp"

namespace halcyra::testing {
namespace {

namespace fs = std::filesystem;

// The seed file is read once, on first use; artifacts and manifest share this key, so one public
// key verifies them all.
const tools::SigningKey& dev_key() {
  static const auto key = tools::SigningKey::from_seed_file(source_path("tests/fixtures/dev-release-key.seed"));
  return *key;
}

std::string signature_of(const std::string& bytes) {
  const auto sig = dev_key().sign(bytes);
  return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
}

// `seconds` bounds the tool: a minute for a test's small release, more for a benchmark's large one.
void run_testhost(const std::vector<std::string>& args, int seconds = 60) {
  std::vector<std::string> argv = {SimulatedHost::testhost_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  const HostRun r = run_process(argv, {"PATH=/usr/bin:/bin"}, {}, std::nullopt, std::nullopt, seconds);
  // args must not be empty: its first element names the failed command here.
  if (r.status != 0) throw std::runtime_error("release fixture: " + args[0] + " failed: " + r.err);
}

void copy_executable(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  // Sets the mode outright, whatever the copy took over from the source file.
  fs::permissions(to, static_cast<fs::perms>(0755));
}

// Appends `bytes` incompressible bytes to `path` (xorshift words from `seed`).
void append_noise(const std::string& path, std::size_t bytes, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  // The block holds 131072 words of 8 bytes, so 1 MiB, and even a large size needs no more memory
  // than that.
  std::vector<std::uint64_t> block(1 << 17);
  // Setting the low bit keeps the state from being zero, a value xorshift can never leave.
  std::uint64_t x = seed | 1;
  while (bytes > 0) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    // The last round is cut to what is left: 2.5 MiB is written as 1, 1 and 0.5 MiB.
    const std::size_t n = std::min(bytes, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    bytes -= n;
  }
  // A stream's failure sticks, so a failed open or an earlier failed write still shows after the
  // loop.
  if (!out) throw std::runtime_error("release fixture: cannot write " + path);
}

}  // namespace

void ReleaseFixture::build_desktop_bundle(const std::string& bundle, const std::string& agentd_binary,
                                          const std::string& team, bool notarized) {
  fs::create_directories(bundle + "/Contents/MacOS");
  write_file(bundle + "/Contents/Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n<dict>\n"
             "\t<key>CFBundleExecutable</key>\n\t<string>Halcyra</string>\n"
             "\t<key>CFBundleIdentifier</key>\n\t<string>ai.halcyra.desktop</string>\n"
             "\t<key>CFBundlePackageType</key>\n\t<string>APPL</string>\n"
             "\t<key>CFBundleShortVersionString</key>\n\t<string>1.0</string>\n"
             "</dict>\n</plist>\n",
             0644);
  copy_executable(SimulatedHost::testhost_binary(), bundle + "/Contents/MacOS/Halcyra");
  copy_executable(agentd_binary, bundle + "/Contents/MacOS/halcyra-agentd");
  for (const auto& dir : {bundle, bundle + "/Contents", bundle + "/Contents/MacOS"}) fs::permissions(dir, static_cast<fs::perms>(0755));
  std::vector<std::string> seal = {"seal", "--team", team};
  if (!notarized) seal.push_back("--not-notarized");
  seal.push_back(bundle);
  run_testhost(seal);
}

// dir_ is declared before server_, so the server is destroyed first and the files it serves
// outlive it.
ReleaseFixture::ReleaseFixture(ReleaseOptions options)
    : options_(std::move(options)), server_(std::make_unique<LoopbackHttpServer>()) {
  // Refers to the member, since the parameter has been moved from.
  const std::string& v = options_.version;
  ::chmod(dir_.path().c_str(), 0755);
  const std::string base = "/v" + v + "/";

  // agentd: the stand-in binary, sealed with its version.
  agentd_path_ = dir_ / "halcyra-agentd";
  copy_executable(SimulatedHost::testhost_binary(), agentd_path_);
  // Padding goes on before the seal, so that the seal, the hash and the signature all see the same
  // final bytes.
  if (options_.agentd_padding_bytes > 0) append_noise(agentd_path_, options_.agentd_padding_bytes, 1);
  run_testhost({"seal", "--team", options_.team, "--identifier", "ai.halcyra.agentd", "--extra",
                nlohmann::json({{"version", v}}).dump(), agentd_path_});
  const std::string agentd_bytes = read_file(agentd_path_);
  // The local string named base does not hide the namespace here: a name before :: is looked up
  // only among namespaces and types.
  agentd_sha256_ = base::sha256_hex(agentd_bytes);

  // The Desktop bundle, zipped as the release pipeline ships it.
  build_desktop_bundle(desktop_bundle_path(), agentd_path_, options_.team, options_.desktop_notarized);
  if (options_.desktop_payload_bytes > 0) {
    const std::string resources = desktop_bundle_path() + "/Contents/Resources";
    fs::create_directories(resources);
    fs::permissions(resources, static_cast<fs::perms>(0755));
    constexpr std::size_t kPiece = std::size_t{16} << 20;
    // A payload of 40 MiB becomes payload-0.bin and payload-1.bin of 16 MiB each and payload-2.bin
    // of 8 MiB.
    for (std::size_t left = options_.desktop_payload_bytes, i = 0; left > 0; ++i) {
      const std::size_t n = std::min(left, kPiece);
      const std::string piece = resources + "/payload-" + std::to_string(i) + ".bin";
      append_noise(piece, n, i + 2);
      fs::permissions(piece, static_cast<fs::perms>(0644));
      left -= n;
    }
    // Sealed again, now over the payload as well.
    std::vector<std::string> seal = {"seal", "--team", options_.team};
    if (!options_.desktop_notarized) seal.push_back("--not-notarized");
    seal.push_back(desktop_bundle_path());
    // A minute plus one second per MiB: a payload of 512 MiB gets 572 seconds.
    run_testhost(seal, 60 + static_cast<int>(options_.desktop_payload_bytes >> 20));
  }
  desktop_zip_path_ = dir_ / ("Halcyra-" + v + ".app.zip");
  // A large release takes the zip tool about a second per MiB on a loaded machine.
  const int zip_seconds = 60 + static_cast<int>((options_.agentd_padding_bytes + options_.desktop_payload_bytes) >> 20);
  run_testhost({"run", dir_.path(), "ditto", "-c", "-k", "--sequesterRsrc", "--keepParent", desktop_bundle_path(),
                desktop_zip_path_},
               zip_seconds);
  const std::string zip_bytes = read_file(desktop_zip_path_);
  desktop_sha256_ = base::sha256_hex(zip_bytes);

  // The manifest: the example's shape, every artifact pointing at this server, signed.
  auto m = nlohmann::ordered_json::parse(read_file(source_path("examples/halcyra.json")));
  // The example's signature cannot match the edited text, so it goes before a new one is made.
  m.erase("signature");
  m["latest_version"] = v;
  // Each target gets its own URL but the same agentd file; for version 1.2.3 the path is
  // /v1.2.3/halcyra-agentd- followed by the target name.
  for (auto& [target, entry] : m["download_urls"].items()) {
    const std::string path = base + "halcyra-agentd-" + target;
    entry["agentd"]["url"] = server_->url(path);
    entry["agentd"]["sha256"] = agentd_sha256_;
    entry["agentd"]["sig_url"] = server_->url(path + ".sig");
    server_->serve(path, HttpResponse::of_file(agentd_path_));
    server_->serve(path + ".sig", HttpResponse::ok(signature_of(agentd_bytes)));
  }
  auto& desktop = m["desktop_downloads"]["desktop"];
  desktop["version"] = v;
  for (auto& [target, p] : desktop["platforms"].items()) {
    const std::string path = base + "Halcyra-" + v + "-" + target + ".app.zip";
    p["url"] = server_->url(path);
    p["sha256"] = desktop_sha256_;
    p["sig_url"] = server_->url(path + ".sig");
    p["app_version"] = v;
    // artifact_sha256 is the hash of the zip that carries agentd, while sha256 is that of the
    // agentd binary itself.
    p["bundled_agentd"]["artifact_sha256"] = desktop_sha256_;
    p["bundled_agentd"]["sha256"] = agentd_sha256_;
    p["bundled_agentd"]["version"] = v;
    p["bundled_agentd"]["code_signature"]["team_identifier"] = options_.team;
    server_->serve(path, HttpResponse::of_file(desktop_zip_path_));
    server_->serve(path + ".sig", HttpResponse::ok(signature_of(zip_bytes)));
  }
  m["integrated_installers"]["desktop"]["version"] = v;
  // Signing has to follow the last edit; the text it returns is written to disk unchanged.
  auto signed_text = tools::sign_manifest(m.dump(2) + "\n", dev_key());
  if (!signed_text) throw std::runtime_error("release fixture: " + signed_text.error().message());
  manifest_text_ = *signed_text;
  manifest_path_ = dir_ / "halcyra.json";
  write_file(manifest_path_, manifest_text_, 0644);
}

}  // namespace halcyra::testing
