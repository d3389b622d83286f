// codesign, spctl, syspolicy_check and xcrun stapler: they answer from the simulated seal (seal.hpp)
// and its notarization flag, with the real tools' exit statuses and texts.
#include "launchd_plist.hpp"
#include "seal.hpp"
#include "tools.hpp"

namespace halcyra::testhost {
namespace {

// Trailing slashes go first, so "/t/X.app/" yields "X.app" and not an empty name. A lone "/" is
// kept by the loop and yields an empty leaf.
std::string leaf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The host setting overrides the seal, so a test can take notarization away without resealing
// anything.
bool notarized(const HostEnv& env, const SealCheck& c) {
  return c.info.notarized && !env.setting("notarization-missing");
}

std::string authority(const SealCheck& c) {
  return "Developer ID Application: Halcyra Test (" + c.info.team_identifier + ")";
}

// Success is silent, and both kinds of failure return 1, so a caller can tell unsigned from
// altered only by the text on descriptor 2.
int verify(const std::string& path) {
  const SealCheck c = check_seal(path);
  if (!c.signed_at_all) {
    write_out(2, path + ": code object is not signed at all\n");
    return 1;
  }
  if (c.valid) return 0;
  if (!c.is_bundle) {
    write_out(2, path + ": invalid signature (code or signature have been modified)\n");
    return 1;
  }
  // Only a bundle can name the files at fault: the summary line comes first, then one line per
  // entry in problems, in the order check_seal found them.
  std::string err = path + ": a sealed resource is missing or invalid\n";
  for (const auto& p : c.problems) err += p + "\n";
  write_out(2, err);
  return 1;
}

int display(const HostEnv& env, const std::string& path) {
  // Passing false skips the comparison of a bundle's files. valid is not consulted below, so an
  // altered bundle is still described and returns 0.
  const SealCheck c = check_seal(path, false);
  if (!c.signed_at_all) {
    write_out(2, path + ": code object is not signed at all\n");
    return 1;
  }
  std::string o = "Executable=" + c.executable + "\n";
  o += "Identifier=" + c.info.identifier + "\n";
  o += std::string("Format=") + (c.is_bundle ? "app bundle with Mach-O universal (x86_64 arm64)" : "Mach-O universal (x86_64 arm64)") + "\n";
  o += "CodeDirectory v=20500 size=768 flags=0x10000(runtime) hashes=13+7 location=embedded\n";
  o += "Hash type=sha256 size=32\n";
  // The short form is the first 40 of the 64 hex digits, that is 20 of the 32 digest bytes; the
  // full form follows on the next line.
  o += "CandidateCDHash sha256=" + c.cdhash.substr(0, 40) + "\n";
  o += "CandidateCDHashFull sha256=" + c.cdhash + "\n";
  o += "Hash choices=sha256\n";
  o += "CMSDigest=" + c.cdhash + "\nCMSDigestType=2\n";
  o += "CDHash=" + c.cdhash.substr(0, 40) + "\n";
  o += "Signature size=9013\n";
  o += "Authority=" + authority(c) + "\nAuthority=Developer ID Certification Authority\nAuthority=Apple Root CA\n";
  o += "Timestamp=Apr 16, 2025 at 08:32:46\n";
  if (notarized(env, c)) o += "Notarization Ticket=stapled\n";
  if (c.is_bundle) o += "Info.plist entries=4\n";
  // An empty team is printed as "not set", so the line is present for each sealed target.
  o += "TeamIdentifier=" + (c.info.team_identifier.empty() ? std::string("not set") : c.info.team_identifier) + "\n";
  o += "Runtime Version=15.1.0\n";
  if (c.is_bundle) o += "Sealed Resources version=2 rules=13 files=" + std::to_string(c.sealed_files) + "\n";
  o += "Internal requirements count=1 size=180\n";
  // The description goes to descriptor 2, as codesign itself does with -d; a caller that captures
  // only standard output sees nothing.
  write_out(2, o);
  return 0;
}

}  // namespace

int codesign_main(const HostEnv& env, const Args& args) {
  bool verify_mode = false;
  bool display_mode = false;
  std::vector<std::string> paths;
  for (const auto& a : args) {
    if (a == "--verify" || a == "-v") {
      // A "-v" asks for verification only when no "-d" came before it; after "-d" it merely means
      // verbose.
      verify_mode = verify_mode || a == "--verify" || !display_mode;
    } else if (a == "-d" || a == "--display") {
      display_mode = true;
    } else if (a.starts_with("-")) {
      continue;  // --deep, --strict, --verbose=4, -vvv
    } else {
      paths.push_back(a);
    }
  }
  // Settles the other order: in "-v -d path" the first flag has already turned verification on,
  // and display must still win.
  if (display_mode) verify_mode = false;
  const char* verb = display_mode ? "display" : verify_mode ? "verify" : "";
  // Looked up before the usage check, so a misbehaviour set up for this verb plays even when no
  // path was given. The verb is empty when neither mode was asked for.
  if (auto m = misbehaviour(env, "codesign", verb)) return play(*m);
  if (paths.empty() || (!verify_mode && !display_mode)) {
    write_out(2, "Usage: codesign --verify [--deep] [--strict] path | codesign -d [--verbose=N] path\n");
    return 2;
  }
  int status = 0;
  for (const auto& p : paths) {
    const int s = display_mode ? display(env, p) : verify(p);
    // Each path is processed even after a failure, and the first nonzero status is kept, so a
    // later good path cannot hide it.
    status = status != 0 ? status : s;
  }
  return status;
}

int spctl_main(const HostEnv& env, const Args& args) {
  if (auto m = misbehaviour(env, "spctl", "assess")) return play(*m);
  bool assess = false;
  bool verbose = false;
  std::string path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // "--type" also consumes the argument after it; otherwise the "exec" of "--type exec" could be
    // taken for the path. When several paths are given, the last one is assessed.
    if (args[i] == "--assess" || args[i] == "-a") assess = true;
    else if (args[i] == "--type" || args[i] == "-t") ++i;
    else if (args[i].starts_with("-v")) verbose = true;
    else if (!args[i].starts_with("-")) path = args[i];
  }
  if (!assess || path.empty()) {
    write_out(2, "System Policy Basic Usage:\n       spctl --assess [--type type] [-v] path ...\n");
    return 2;
  }
  const SealCheck c = check_seal(path);
  // The seal is judged before notarization, so an altered bundle that also lacks notarization is
  // reported as altered. Both refusals return 3, while bad usage returns 2.
  if (!c.signed_at_all || !c.valid) {
    write_out(2, path + ": " + (c.signed_at_all ? "a sealed resource is missing or invalid" : "code object is not signed at all") + "\n");
    return 3;
  }
  // A valid seal without a team is rejected as well, with the same text as one that is not
  // notarized.
  if (!notarized(env, c) || c.info.team_identifier.empty()) {
    write_out(2, path + ": rejected\n" + (verbose ? "source=Unnotarized Developer ID\norigin=" + authority(c) + "\n" : ""));
    return 3;
  }
  // Acceptance prints nothing without "-v"; the status alone carries the answer.
  if (verbose) write_out(2, path + ": accepted\nsource=Notarized Developer ID\norigin=" + authority(c) + "\n");
  return 0;
}

int syspolicy_check_main(const HostEnv& env, const Args& args) {
  if (auto m = misbehaviour(env, "syspolicy_check", "distribution")) return play(*m);
  if (args.size() != 2 || args[0] != "distribution") {
    write_out(2, "OVERVIEW: Check whether an app is ready for distribution\n\nUSAGE: syspolicy_check distribution <app-path>\n");
    return 64;
  }
  const SealCheck c = check_seal(args[1]);
  const bool code_ok = c.signed_at_all && c.valid;
  if (code_ok && notarized(env, c)) {
    write_out(1, "App passed all pre-distribution checks and is ready for distribution.\n");
    return 0;
  }
  // The seal decides the type: missing or broken gives "Codesign Error", while an intact one
  // reaching this point can only have failed on notarization. Both return 70.
  const std::string type = code_ok ? "Notary Error" : "Codesign Error";
  std::string o = "App has failed one or more pre-distribution checks.\n";
  o += "---------------------------------------------------------------\n";
  o += type + "\n    File: " + leaf(args[1]) + " \n    Severity: Fatal \n";
  o += "    Full Error: Gatekeeper rejected this file. If there isn't a more \n";
  o += "        descriptive error elsewhere in this output, please file a Feedback \n";
  o += "        through Feedback Assistant.app so we can continue to improve \n";
  o += "        syspolicy_check. Please include the app bundle you are checking and a \n";
  o += "        sysdiagnose taken immediately after running syspolicy_check. \n";
  o += "    Type: " + type + " \n\n";
  o += "---------------------------------------------------------------\n";
  // Unlike codesign and spctl above, this report goes to descriptor 1, and so does the passing
  // message.
  write_out(1, o);
  return 70;
}

int xcrun_main(const HostEnv& env, const Args& args) {
  // /usr/bin/xcrun is a shim: without Xcode or the Command Line Tools it finds no developer tool.
  if (!env.developer_tools()) {
    write_out(2, "xcrun: error: invalid active developer path (/Library/Developer/CommandLineTools), missing xcrun at: "
                 "/Library/Developer/CommandLineTools/usr/bin/xcrun\n");
    return 1;
  }
  if (args.empty() || args[0] != "stapler") {
    write_out(2, "xcrun: error: unable to find utility \"" + (args.empty() ? std::string() : args[0]) +
                     "\", not a developer tool or in PATH\n");
    return 72;
  }
  // Checked only after the developer tools and the utility name, so a misbehaviour for stapler
  // does not affect other xcrun calls or a host without the tools.
  if (auto m = misbehaviour(env, "xcrun", "stapler")) return play(*m);
  if (args.size() != 3 || args[1] != "validate") {
    write_out(2, "Usage: stapler validate [-q] [-v] <path>\n");
    return 64;
  }
  const std::string& path = args[2];
  write_out(1, "Processing: " + path + "\n");
  const SealCheck c = check_seal(path);
  // The answer depends on a seal being present and on the notarization flag; valid is not part of
  // it, so this does not replace codesign --verify.
  if (c.signed_at_all && notarized(env, c)) {
    write_out(1, "The validate action worked!\n");
    return 0;
  }
  write_out(2, path + " does not have a ticket stapled to it.\n");
  return 65;
}

int seal_main(const Args& args) {
  SealInfo info;
  std::string path;
  // A value option is matched only when another argument follows it. Anything unmatched becomes
  // the path, and the last such argument wins.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--identifier" && i + 1 < args.size()) info.identifier = args[++i];
    else if (args[i] == "--team" && i + 1 < args.size()) info.team_identifier = args[++i];
    else if (args[i] == "--not-notarized") info.notarized = false;
    else if (args[i] == "--extra" && i + 1 < args.size()) info.extra = nlohmann::json::parse(args[++i], nullptr, false);
    else path = args[i];
  }
  // Malformed --extra JSON parses to a discarded value and is stopped here, before it can reach
  // the record. The team is required, the identifier is not.
  if (path.empty() || info.team_identifier.empty() || info.extra.is_discarded()) {
    write_out(2, "usage: halcyra-testhost seal --team TEAM [--identifier ID] [--not-notarized] [--extra JSON] PATH\n");
    return 64;
  }
  if (info.identifier.empty()) {
    // A bundle is signed under its CFBundleIdentifier, a binary under its file name.
    const auto id = extract_plist_value(read_text(path + "/Contents/Info.plist").value_or(""), "CFBundleIdentifier");
    // With no slash, rfind returns npos and adding 1 wraps to 0, so "agentd" is kept whole, while
    // "/opt/agentd" gives "agentd". A bundle whose plist has no identifier falls back to its name
    // in the same way.
    info.identifier = id.raw.value_or(path.substr(path.rfind('/') + 1));
  }
  std::string error;
  if (!write_seal(path, info, error)) {
    write_out(2, "seal: " + error + "\n");
    return 1;
  }
  return 0;
}

}  // namespace halcyra::testhost
