/*
 * Runs the installer program with chosen arguments, environment and standard input, then checks
 * its exit status, both output streams and the JSON plans it prints. The fixture gives each test a
 * temporary folder holding a home, a temp directory and two copies of one release manifest, signed
 * with the development key and unsigned. Tests hand arguments to the fixture's runner, or build
 * the program input themselves when they need another environment, user id or standard input
 * source. Refusals go through one shared check that compares the complete message, so rewording a
 * message in the program means changing it here too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "program_runner.hpp"
#include "release_signing.hpp"
#include "support/test_support.hpp"

namespace halcyra::testing {
namespace {

constexpr std::size_t kMiB16 = std::size_t{16} * 1024 * 1024;

// A release 1.5.0 for both macOS targets, unsigned.
std::string release_manifest(std::string_view version = "1.5.0") {
  std::string platforms, urls, desktop;
  // Builds the per-target entries of three JSON objects in one pass, so all of them name the same
  // two targets.
  for (const char* t : {"aarch64-apple-darwin", "x86_64-apple-darwin"}) {
    const std::string target(t);
    // Taken before urls grows: empty on the first target, a comma on the second. The same
    // separator then serves all three strings, so this line must stay ahead of the appends.
    const std::string sep = urls.empty() ? "" : ",";
    // The digests are 64 repeated hex digits, the length of a SHA-256 in hex. They have the right
    // form but belong to no real artifact.
    urls += sep + "\"" + target + "\": {\"agentd\": {\"url\": \"https://r.example/agentd-" + target +
            "\", \"sha256\": \"" + std::string(64, 'a') + "\", \"sig_url\": \"https://r.example/agentd-" + target +
            ".sig\"}}";
    desktop += sep + "\"" + target + "\": {\"url\": \"https://r.example/Halcyra-" + target + ".zip\", \"sha256\": \"" +
               std::string(64, 'd') + "\", \"sig_url\": \"https://r.example/Halcyra-" + target + ".zip.sig\"}";
    platforms += sep + "\"" + target + "\": {\"bootstrap_url\": \"https://r.example/b\", \"desktop_target\": \"" +
                 target + "\", \"agentd_target\": \"" + target + "\"}";
  }
  // The version is written three times: as latest_version, for the desktop downloads and for the
  // integrated installers. A test that edits one of them in the finished text leaves the other two
  // alone.
  return "{\n  \"latest_version\": \"" + std::string(version) + "\",\n  \"download_urls\": {" + urls +
         "},\n  \"desktop_downloads\": {\"desktop\": {\"version\": \"" + std::string(version) + "\", \"platforms\": {" +
         desktop + "}}},\n  \"integrated_installers\": {\"desktop\": {\"version\": \"" + std::string(version) +
         "\", \"installer_core\": {\"url\": \"https://r.example/core\", \"sha256\": \"" + std::string(64, 'c') +
         "\"}, \"platforms\": {" + platforms + "}}}\n}\n";
}

const tools::SigningKey& dev_key() {
  // The seed file is read on the first call and the key is kept for the rest of the process, so
  // every manifest signed here carries the same key.
  static const tools::SigningKey key =
      tools::SigningKey::from_seed_file(source_path("tests/fixtures/dev-release-key.seed")).value();
  return key;
}

std::string signed_manifest(std::string_view version = "1.5.0") {
  return tools::sign_manifest(release_manifest(version), dev_key()).value();
}

const std::string kPrefix = "halcyra-installer-core: ";
// Tail shared by the refusals of the signature gate. It ends in a newline, which expect_refused
// also adds, so callers cut the last character off with substr before passing it on.
const std::string kGate =
    "; a real install requires a manifest that verifies against the pinned release key (use --dry-run to preview a "
    "plan)\n";

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "home").c_str(), 0755);
    ::mkdir((dir_ / "tmp").c_str(), 0755);
    // Both files hold the same 1.5.0 release and differ in the signature, so a different outcome
    // between them comes from the signature check.
    write_file(dir_ / "signed.json", signed_manifest());
    write_file(dir_ / "unsigned.json", release_manifest());
  }

  std::string home() const { return dir_ / "home"; }
  std::string path(std::string_view leaf) const { return dir_ / leaf; }
  std::string canonical_record() const { return home() + "/.halcyra/installed-via-halcyra.json"; }
  // Can be called twice in one test to replace the record: the second mkdir fails because the
  // folder exists, which is ignored, and the file is written again.
  void write_canonical_record(std::string_view text) const {
    ::mkdir((home() + "/.halcyra").c_str(), 0755);
    write_file(canonical_record(), text);
  }

  // Points HOME and TMPDIR into the test's own folder, so the canonical record and the staging
  // directory are looked up there. Standard input is empty unless bytes are given.
  ProgramRun run(std::vector<std::string> args, std::string stdin_bytes = {}) const {
    ProgramInput input;
    input.args = std::move(args);
    input.env = {"HOME=" + home(), "TMPDIR=" + (dir_ / "tmp")};
    input.stdin_bytes = std::move(stdin_bytes);
    return run_installer(input);
  }

  // A refused run: the status, the one message line on standard error and nothing on standard output.
  void expect_refused(const ProgramRun& r, int status, const std::string& message) const {
    // Expectations rather than assertions, so a wrong status still lets the message and the output
    // be compared and reported.
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(r.err, kPrefix + message + "\n");
    EXPECT_EQ(r.out, "");
  }

  TempDir dir_;
};

TEST_F(Cli, HelpAndVersionExitZeroOnStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    const auto r = run({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--macos-pkg-recover-only"), std::string::npos);
    // The three escaped bytes are an em dash in UTF-8. The help text must contain them exactly.
    EXPECT_NE(r.out.find("Build an uninstall plan (planning only \xE2\x80\x94 never executes)"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  for (const char* flag : {"--version", "-V"}) {
    const auto r = run({flag});
    EXPECT_EQ(r.status, 0);
    // Compares the whole output, so the number changes with each program version. The staging
    // directory expected in the uninstall test carries the same number.
    EXPECT_EQ(r.out, "halcyra-installer-core 0.1.57\n");
  }
}

// A planning run reads no zip file and downloads nothing, so the loader must not map libzip (with its
// compression libraries and a second libcrypto) or libcurl when the program starts: both are loaded
// on first use. The loader lists what it would map when asked to trace instead of running.
TEST_F(Cli, StartUpMapsNeitherTheZipNorTheNetworkLibrary) {
  ProgramInput input;
  input.args = {"--version"};
  input.env = {"LD_TRACE_LOADED_OBJECTS=1"};
  const ProgramRun r = run_installer(input);
  ASSERT_EQ(r.status, 0) << r.err;
  // Shows that the loader really printed its list. Without it the absence checks below would also
  // pass on output that lists no libraries at all.
  EXPECT_NE(r.out.find("libc.so"), std::string::npos) << r.out;
  // The name libz.so keeps its suffix because plain libz would also match libzip, which has its
  // own entry.
  for (const char* library : {"libzip", "libcurl", "libbz2", "libz.so"})
    EXPECT_EQ(r.out.find(library), std::string::npos) << library << " in:\n" << r.out;
}

TEST_F(Cli, ParserErrorsAndDeclaredConflictsExitTwo) {
  // The first five are malformed command lines: an unknown option, a stray word, a missing value,
  // a repeated option and an unknown short flag. The rest pair a package option with one it
  // conflicts with. No case may be empty, since the failure text below reads args[0].
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"positional"},
      {"--manifest-file"},
      {"--target", "a", "--target", "b"},
      {"-d"},
      {"--macos-pkg-postinstall", "--dry-run"},
      {"--macos-pkg-postinstall", "--uninstall-plan"},
      {"--macos-pkg-postinstall", "--target", "x86_64-apple-darwin"},
      {"--macos-pkg-postinstall", "--upgrade-from", "/tmp/x.json"},
      {"--macos-pkg-recover-only", "--macos-pkg-postinstall"},
      {"--macos-pkg-recover-only", "--repair"},
      {"--macos-pkg-recover-only", "--manifest-pubkey", "00"},
  };
  for (const auto& args : cases) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "");
    // The wording of these errors is left open; it is enough that something reaches standard error
    // and nothing reaches standard output.
    EXPECT_FALSE(r.err.empty());
  }
}

TEST_F(Cli, RefusalsCarryTheirExactMessageAndStatus) {
  const std::string signed_path = path("signed.json");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Status 2 marks invalid arguments, 1 a failed read or system step, 4 a signature the gate
  // rejects, and 3 a run that passed the checks but has no native executor behind it. Two cases
  // are easy to misread: passing the development key through --manifest-pubkey counts as
  // non-pinned although the same manifest passes without the option, and a repair with an unsigned
  // manifest gets past the gate and ends with 3.
  const std::vector<Case> cases = {
      {{"--install-mode", "Desktop-Agentd-Integrated", "--repair", "--dry-run"}, 2,
       "invalid argument: unsupported install mode `Desktop-Agentd-Integrated`; expected desktop-agentd-integrated"},
      {{"--dry-run"}, 2,
       "invalid argument: installer-core needs --manifest-file <path> or --manifest-stdin to resolve local artifacts "
       "for an install"},
      {{"--manifest-file", signed_path, "--manifest-stdin", "--dry-run"}, 2,
       "invalid argument: manifest file and trusted manifest bytes are mutually exclusive"},
      {{"--manifest-file", path("missing.json"), "--dry-run"}, 1,
       "i/o error at " + path("missing.json") + ": No such file or directory (os error 2)"},
      {{"--manifest-file", dir_.path(), "--dry-run"}, 1,
       "i/o error at " + dir_.path() + ": Is a directory (os error 21)"},
      {{"--macos-pkg-postinstall", "--repair", "--manifest-file", signed_path}, 2,
       "invalid argument: macOS package execution forbids dry-run, repair, uninstall, target, upgrade, "
       "trusted-stdin, and public-key overrides"},
      {{"--macos-pkg-postinstall", "--manifest-pubkey", std::string(dev_key().public_key_spki_hex()), "--manifest-file",
        signed_path},
       2,
       "invalid argument: macOS package execution forbids dry-run, repair, uninstall, target, upgrade, "
       "trusted-stdin, and public-key overrides"},
      {{"--manifest-file", signed_path, "--upgrade-from", path("record.json")}, 2,
       "invalid argument: real execution only accepts the canonical installed-via record at " +
           home() + "/.halcyra/installed-via-halcyra.json"},
      {{"--manifest-file", path("unsigned.json")}, 4,
       "refusing to install without --dry-run: manifest signature is absent" + kGate.substr(0, kGate.size() - 1)},
      {{"--manifest-file", signed_path, "--manifest-pubkey", dev_key().public_key_raw_hex()}, 4,
       "refusing to install without --dry-run: manifest signature is verified against a non-pinned key" +
           kGate.substr(0, kGate.size() - 1)},
      {{"--manifest-file", signed_path}, 3,
       "native macos installer execution is not wired; no host changes were made"},
      // A package run first asks who is at the console; this host has no scutil to answer.
      {{"--macos-pkg-postinstall", "--manifest-file", signed_path}, 1,
       "macOS console-user resolution failed (dynamic_store_probe): macOS package executor failed during "
       "dynamic_store_probe: dynamic_store_probe [Io]: dynamic_store_probe: No such file or directory (os error 2)"},
      {{"--repair", "--manifest-file", path("unsigned.json")}, 3,
       "native macos installer execution is not wired; no host changes were made"},
  };
  for (const auto& c : cases) {
    // All cases fail on the same lines inside expect_refused, so the joined arguments are attached
    // to tell which one it was.
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    expect_refused(run(c.args), c.status, c.message);
  }
}

TEST_F(Cli, TamperedManifestPlansAsUnverifiedButFailsTheGate) {
  std::string text = signed_manifest();
  // Alters the first version in the signed text, 1.5.0 to 1.5.1, at equal length. The document
  // stays valid JSON and keeps its signature, which no longer matches the content; hence
  // "unverified" here, where a manifest without a signature gives "absent".
  text.replace(text.find("1.5.0"), 5, "1.5.1");
  write_file(path("tampered.json"), text);
  const auto plan = run({"--manifest-file", path("tampered.json"), "--dry-run", "--plan-json"});
  // Must stop the test on failure, because a refused run leaves standard output empty and the
  // parse below would throw.
  ASSERT_EQ(plan.status, 0) << plan.err;
  const auto doc = nlohmann::json::parse(plan.out);
  EXPECT_EQ(doc["manifest"]["signature_status"], "unverified");
  EXPECT_EQ(doc["manifest"]["source"], "local-file:" + path("tampered.json"));
  EXPECT_EQ(plan.err, "");  // the JSON form carries its warnings inside the document
  expect_refused(run({"--manifest-file", path("tampered.json")}), 4,
                 "refusing to install without --dry-run: manifest signature is unverified" +
                     kGate.substr(0, kGate.size() - 1));
}

TEST_F(Cli, StdinIsBoundedAtSixteenMebibytes) {
  // "{}" padded with white space to exactly the limit reads as an empty manifest.
  std::string exact = "{}";
  // The limit is inclusive: 16 * 1024 * 1024 = 16777216 bytes are accepted, and the one extra
  // space added further down is refused.
  exact.resize(kMiB16, ' ');
  const auto accepted = run({"--manifest-stdin", "--repair", "--dry-run", "--plan-json"}, exact);
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(nlohmann::json::parse(accepted.out)["manifest"]["source"], "trusted-stdin");

  std::string over = exact + " ";
  expect_refused(run({"--manifest-stdin", "--repair", "--dry-run"}, over), 2, "manifest stdin exceeds 16 MiB");
  // The bound applies before any other check, also when the options are refused later.
  expect_refused(run({"--manifest-stdin", "--manifest-file", "x", "--install-mode", "bad"}, over), 2,
                 "manifest stdin exceeds 16 MiB");
}

TEST_F(Cli, StdinMustBeUtf8AndReadable) {
  // The byte C3 opens a two-byte sequence, but 28 is not a continuation byte. Seven bytes come
  // before it, {"a": " with its space, so the error names offset 7.
  expect_refused(run({"--manifest-stdin", "--dry-run"}, "{\"a\": \"\xC3\x28\"}"), 2,
                 "manifest stdin is not UTF-8: invalid UTF-8 at byte offset 7");
  // Built by hand because run() passes standard input as bytes, while this case needs a path to
  // open.
  ProgramInput input;
  input.args = {"--manifest-stdin", "--dry-run"};
  input.env = {"HOME=" + home()};
  input.stdin_path = dir_.path();  // reading a directory fails with EISDIR
  const auto r = run_installer(input);
  expect_refused(r, 1, "failed to read manifest stdin: Is a directory (os error 21)");
}

TEST_F(Cli, RefusedCombinationsStillConsumeStdin) {
  std::string text = signed_manifest();
  // Pads the manifest with spaces to 1 MiB. White space after the document is legal JSON, so the
  // size changes and the meaning does not.
  text.resize(1024 * 1024, ' ');
  write_file(path("stdin.json"), text);
  ProgramInput input;
  input.args = {"--manifest-stdin", "--macos-pkg-postinstall"};
  input.env = {"HOME=" + home()};
  input.stdin_path = path("stdin.json");
  const auto r = run_installer(input);
  expect_refused(r, 2,
                 "invalid argument: macOS package execution forbids dry-run, repair, uninstall, target, upgrade, "
                 "trusted-stdin, and public-key overrides");
  // The offset reached in the input file must equal its size, 1048576. A program that refused the
  // options before draining its input would stop short of that.
  EXPECT_EQ(r.stdin_offset, static_cast<long>(text.size()));
}

TEST_F(Cli, SignedStdinPlansLikeTheFile) {
  const auto from_stdin = run({"--manifest-stdin", "--dry-run", "--plan-json"}, signed_manifest());
  const auto from_file = run({"--manifest-file", path("signed.json"), "--dry-run", "--plan-json"});
  ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
  auto a = nlohmann::json::parse(from_stdin.out);
  auto b = nlohmann::json::parse(from_file.out);
  EXPECT_EQ(a["manifest"]["signature_status"], "verified");
  // The program under test has the development key pinned, which is why manifests signed here can
  // pass the gate of a real run.
  EXPECT_EQ(a["manifest"]["pinned_key"], true);
  // The source names where the manifest came from and must differ between the two runs. With it
  // removed, the remaining documents have to be identical.
  a["manifest"].erase("source");
  b["manifest"].erase("source");
  EXPECT_EQ(a, b);
}

TEST_F(Cli, TextPlanWarningsGoToStandardErrorOnly) {
  const auto r = run({"--uninstall-plan"});
  EXPECT_EQ(r.status, 0);
  // No manifest is given, so its signature counts as absent. That is a warning and not a refusal,
  // because an uninstall plan changes nothing.
  EXPECT_EQ(r.err,
            "  warning: manifest signature is absent against the pinned release key; a real install will refuse to "
            "proceed until the manifest verifies\n");
  EXPECT_TRUE(r.out.starts_with("halcyra-installer-core uninstall plan (dry-run) for "));
  EXPECT_EQ(r.out.find("warning"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("  (* = would mutate host; nothing was executed)\n"));
}

TEST_F(Cli, PlanThatCannotBeSerializedIsReportedButSucceeds) {
  ProgramInput input;
  input.args = {"--repair", "--dry-run", "--plan-json"};
  // The byte FF cannot occur in UTF-8, so paths built from this home cannot be written as JSON
  // strings.
  input.env = {"HOME=/Users/\xFF"};
  const auto r = run_installer(input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // This message starts with "halcyra-installer:", unlike the refusals, so kPrefix does not fit.
  // The status stays 0 although no plan was printed.
  EXPECT_EQ(r.err, "halcyra-installer: failed to serialize plan: path contains invalid UTF-8 characters\n");
  // The text form cannot fail.
  input.args = {"--repair", "--dry-run"};
  EXPECT_EQ(run_installer(input).status, 0);
}

TEST_F(Cli, UninstallWinsOverRepairAndNeverExecutes) {
  const auto r = run({"--repair", "--uninstall-plan", "--plan-json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["mode"], "uninstall");
  // True although --dry-run was not passed: asking for an uninstall plan implies it.
  EXPECT_EQ(doc["dry_run"], true);
  EXPECT_EQ(doc["manifest"]["source"], "none");
  EXPECT_EQ(doc["managed_paths"]["agentd_bin"], home() + "/.local/bin/halcyra-agentd");
  EXPECT_EQ(doc["staging_dir"], path("tmp") + "/halcyra-installer-0.1.57");
  EXPECT_FALSE(doc.contains("rollback"));
  EXPECT_FALSE(doc.contains("installed_via_preview"));
}

TEST_F(Cli, UpgradeFromReadsTheGivenRecordOnADryRun) {
  write_file(path("record.json"),
             R"({"format_version": 3, "entries": [{"category": "binary", "component": "agentd",
                 "path": "/x/halcyra-agentd", "version": "1.4.0"}]})");
  const auto r = run({"--manifest-file", path("signed.json"), "--dry-run", "--plan-json", "--upgrade-from",
                      path("record.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["existing"]["source"], "installed-via:" + path("record.json"));
  // The record holds agentd 1.4.0 and the signed release is 1.5.0, so the component is planned as
  // an upgrade.
  EXPECT_EQ(doc["existing"]["agentd_disposition"], "upgrade");
  EXPECT_EQ(doc["rollback"].size(), 3u);
  // Schema 3 is newer than the program knows. A dry run goes on with a warning, while a real run
  // refuses the same schema in CanonicalRecordDecidesARealRun.
  EXPECT_EQ(doc["warnings"].size(), 1u);  // the newer-schema warning; the signature verified

  write_file(path("bad.json"), R"({"entries": []})");
  expect_refused(run({"--repair", "--dry-run", "--upgrade-from", path("bad.json")}), 1,
                 "manifest error: installed-via manifest is missing format_version");
  // The bad byte follows 37 valid ones, counted from the opening brace through the quote that
  // starts the written_by value, which gives offset 37.
  write_file(path("binary.json"), "{\"format_version\": 2, \"written_by\": \"\xFF\"}");
  expect_refused(run({"--repair", "--dry-run", "--upgrade-from", path("binary.json")}), 1,
                 "i/o error at " + path("binary.json") + ": file is not UTF-8 text: invalid UTF-8 at byte offset 37");
}

TEST_F(Cli, CanonicalRecordDecidesARealRun) {
  // A newer schema is refused before anything would change...
  write_canonical_record(R"({"format_version": 3})");
  // Succeeds in reading the record without --upgrade-from: a real run looks at the canonical path
  // by itself.
  expect_refused(run({"--manifest-file", path("signed.json")}), 1,
                 "installer transaction invariant failed: existing installed-via schema is newer than this "
                 "installer; refusing mutation");
  // ...and so is --upgrade-from naming it through another spelling of the same path.
  expect_refused(run({"--manifest-file", path("signed.json"), "--upgrade-from", home() + "//.halcyra/./installed-via-halcyra.json"}),
                 1,
                 "installer transaction invariant failed: existing installed-via schema is newer than this "
                 "installer; refusing mutation");
  // A dry run does not read the canonical record at all.
  const auto dry = run({"--manifest-file", path("signed.json"), "--dry-run", "--plan-json"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // The schema 3 record is still in place here. Had it been read, the plan would contain an
  // "existing" section.
  EXPECT_FALSE(nlohmann::json::parse(dry.out).contains("existing"));
  // An unreadable record ends a real run with its parse error.
  write_canonical_record("{");
  const auto broken = run({"--manifest-file", path("signed.json")});
  EXPECT_EQ(broken.status, 1);
  // Compares the start of the message alone, since what follows is the detail of the JSON error.
  EXPECT_TRUE(broken.err.starts_with(kPrefix + "manifest error: invalid installed-via manifest JSON: ")) << broken.err;
}

TEST_F(Cli, CanonicalRecordBehindASymlinkIsNotFollowed) {
  ::mkdir((home() + "/.halcyra").c_str(), 0755);
  // A valid record of a supported schema, so if the link were followed the run would get past this
  // file and end with another message than the one expected below.
  write_file(path("elsewhere.json"), R"({"format_version": 2})");
  ASSERT_EQ(::symlink(path("elsewhere.json").c_str(), canonical_record().c_str()), 0);
  expect_refused(run({"--manifest-file", path("signed.json")}), 1,
                 "i/o error at " + canonical_record() + ": Too many levels of symbolic links (os error 40)");
}

TEST_F(Cli, VersionThatCannotBeComparedIsRefusedEvenOnADryRun) {
  write_file(path("record.json"),
             R"({"format_version": 2, "entries": [{"category": "binary", "component": "agentd",
                 "path": "/x/halcyra-agentd", "version": "beta"}]})");
  // The version "beta" has no order relative to 1.5.0, so neither upgrade nor downgrade can be
  // decided. The run ends with status 2 and without the "invalid argument" prefix.
  expect_refused(run({"--manifest-file", path("signed.json"), "--dry-run", "--upgrade-from", path("record.json")}), 2,
                 "We couldn't compare the installed Halcyra version beta with the signed release 1.5.0. No changes "
                 "were made.");
}

TEST_F(Cli, MissingHomeIsAnOrdinaryFailure) {
  // Starting the program under another user id needs root.
  HALCYRA_REQUIRE_ROOT();
  // An empty HOME and a user id without a user database entry leave no home directory.
  ProgramInput input;
  input.args = {"--repair", "--dry-run"};
  input.env = {"HOME="};
  // With HOME empty the home would have to come from the user database, so this id must have no
  // entry on the machine that runs the test.
  input.uid = 54321;
  const auto r = run_installer(input);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, kPrefix + "i/o error at $HOME: cannot resolve home directory\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace halcyra::testing
