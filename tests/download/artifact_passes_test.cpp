// The three passes over a real staging directory, a real journal and a real loopback server, with
// artifacts signed by the development key.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <dirent.h>

#include <set>
#include <string>

#include "base/sha256.hpp"
#include "dev_signer.hpp"
#include "download/artifact_checks.hpp"
#include "download/artifact_leaf.hpp"
#include "support/http_server.hpp"
#include "support/private_dir.hpp"
#include "support/test_support.hpp"
#include "transaction/artifact_passes.hpp"
#include "transaction/journal/journal.hpp"

namespace halcyra::download {
namespace {

using halcyra::testing::HttpResponse;
using halcyra::testing::LoopbackHttpServer;
using halcyra::testing::private_dir;
using halcyra::testing::TempDir;
using os::fs::PrivateDir;
using transaction::ArtifactJournal;
using transaction::TransactionJournal;
using transaction::TransactionPhase;
using transaction::PassContext;
using transaction::download_pass;
using transaction::verify_pass;
using transaction::reverify_pass;
using transaction::run_artifact_passes;

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (d != nullptr) {
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.insert(e->d_name);
  }
  if (d != nullptr) ::closedir(d);
  return names;
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class ArtifactPassesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = build_http_client();
    ASSERT_TRUE(built) << built.error().message();
    client_.emplace(std::move(*built));
    policy_.sleep = [](std::chrono::nanoseconds) {};

    serve("agentd", "/releases/agentd", agentd_bytes_, false);
    serve("halcyra-desktop", "/releases/Halcyra-1.2.0.zip", desktop_bytes_, true);
    journal_.transaction_generation = std::string(64, 'a');
    journal_.mode = plan::PlanMode::Install;
  }

  // Publishes an artifact and its signature and records it in the journal.
  void serve(const std::string& component, const std::string& path, const std::string& bytes, bool query) {
    server_.serve(path, HttpResponse::ok(bytes));
    server_.serve(path + ".sig", HttpResponse::ok(testing::sign_with_dev_key(bytes)));
    const std::string url = server_.url(path) + (query ? "?x=1" : "");
    auto staged = transaction::staged_paths(staging_.path, component, url);
    journal_.artifacts[component] = ArtifactJournal{component, url, base::sha256_hex(bytes),
                                                    server_.url(path + ".sig"), staged.downloaded_path,
                                                    staged.verified_path, component == "agentd", std::nullopt};
  }

  PassContext ctx() { return PassContext{txdir_, staging_, *client_, policy_}; }
  std::string staged(const std::string& leaf) const { return staging_.leaf_path(leaf); }
  std::optional<TransactionPhase> persisted_phase() {
    auto loaded = transaction::load_journal(txdir_);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? loaded->phase : std::nullopt;
  }

  TempDir root_;
  PrivateDir txdir_ = private_dir(root_ / "txn");
  PrivateDir staging_ = private_dir(root_ / "txn/staging");
  LoopbackHttpServer server_;
  std::optional<HttpClient> client_;
  RetryPolicy policy_ = RetryPolicy::package_run();
  TransactionJournal journal_;
  std::string agentd_bytes_ = std::string("\x7f" "ELF agentd ", 12) + std::string(300000, 'a');
  std::string desktop_bytes_ = "PK\x03\x04 desktop archive";
};

TEST_F(ArtifactPassesTest, AFreshRunStagesVerifiesAndPersistsEachPhase) {
  ASSERT_TRUE(download_pass(journal_, ctx()));
  EXPECT_EQ(journal_.phase, TransactionPhase::Downloaded);
  EXPECT_EQ(persisted_phase(), TransactionPhase::Downloaded);
  EXPECT_EQ(entries(staging_.path),
            (std::set<std::string>{"agentd-agentd.download", "halcyra-desktop-Halcyra-1.2.0.zip.download"}));

  auto verified = verify_pass(journal_, ctx());
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(persisted_phase(), TransactionPhase::Verified);
  EXPECT_EQ(entries(staging_.path),
            (std::set<std::string>{"agentd-agentd.download", "agentd-agentd.verified",
                                   "halcyra-desktop-Halcyra-1.2.0.zip.download",
                                   "halcyra-desktop-Halcyra-1.2.0.zip.verified"}));
  EXPECT_EQ(halcyra::testing::read_file(staged("agentd-agentd.verified")), agentd_bytes_);
  EXPECT_EQ(halcyra::testing::read_file(staged("halcyra-desktop-Halcyra-1.2.0.zip.verified")), desktop_bytes_);
  EXPECT_EQ(stat_of(staged("agentd-agentd.download")).st_mode & 07777, 0600u);
  EXPECT_EQ(stat_of(staged("agentd-agentd.verified")).st_mode & 07777, 0700u);
  EXPECT_EQ(stat_of(staged("halcyra-desktop-Halcyra-1.2.0.zip.verified")).st_mode & 07777, 0600u);

  // Artifacts in component order, then each signature as its artifact is verified.
  std::vector<std::string> order;
  for (const auto& r : server_.requests()) order.push_back(r.target);
  EXPECT_EQ(order, (std::vector<std::string>{"/releases/agentd", "/releases/Halcyra-1.2.0.zip?x=1",
                                             "/releases/agentd.sig", "/releases/Halcyra-1.2.0.zip.sig"}));
}

TEST_F(ArtifactPassesTest, AResumedDownloadedPhaseReadsTheStagedFilesInsteadOfFetching) {
  ASSERT_TRUE(download_pass(journal_, ctx()));
  ASSERT_TRUE(run_artifact_passes(journal_, ctx()));
  EXPECT_EQ(server_.count("/releases/agentd"), 1u);
  EXPECT_EQ(server_.count("/releases/agentd.sig"), 1u);
  EXPECT_EQ(persisted_phase(), TransactionPhase::Verified);
}

TEST_F(ArtifactPassesTest, AResumedVerifiedPhaseRewritesNothingButFetchesBothSignaturesAgain) {
  ASSERT_TRUE(run_artifact_passes(journal_, ctx()));
  const auto journal_before = stat_of(txdir_.leaf_path("transaction-journal.json"));
  const auto agentd_before = stat_of(staged("agentd-agentd.verified"));
  const auto staging_before = entries(staging_.path);

  journal_.phase = TransactionPhase::ServiceHealthy;  // any phase from "verified" on
  ASSERT_TRUE(run_artifact_passes(journal_, ctx()));
  EXPECT_EQ(server_.count("/releases/agentd"), 1u);
  EXPECT_EQ(server_.count("/releases/Halcyra-1.2.0.zip"), 1u);
  EXPECT_EQ(server_.count("/releases/agentd.sig"), 2u);
  EXPECT_EQ(server_.count("/releases/Halcyra-1.2.0.zip.sig"), 2u);
  const auto journal_after = stat_of(txdir_.leaf_path("transaction-journal.json"));
  const auto agentd_after = stat_of(staged("agentd-agentd.verified"));
  EXPECT_EQ(journal_after.st_ino, journal_before.st_ino);
  EXPECT_EQ(agentd_after.st_ino, agentd_before.st_ino);
  EXPECT_EQ(agentd_after.st_mtim.tv_nsec, agentd_before.st_mtim.tv_nsec);
  EXPECT_EQ(entries(staging_.path), staging_before);
}

TEST_F(ArtifactPassesTest, APassRunOutOfTurnNeverMovesThePhaseBack) {
  ASSERT_TRUE(run_artifact_passes(journal_, ctx()));
  auto download = download_pass(journal_, ctx());
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error().message(),
            "installer transaction invariant failed: artifact download pass cannot run at phase verified");
  auto verify = verify_pass(journal_, ctx());
  ASSERT_FALSE(verify);
  EXPECT_EQ(verify.error().message(),
            "installer transaction invariant failed: artifact verify pass cannot run at phase verified");
  EXPECT_EQ(persisted_phase(), TransactionPhase::Verified);
  EXPECT_EQ(server_.count("/releases/agentd"), 1u);
}

TEST_F(ArtifactPassesTest, AnEmptyArtifactIsStagedAndVerifiedLikeAnyOther) {
  serve("agentd", "/releases/empty", "", false);
  auto passes = run_artifact_passes(journal_, ctx());
  ASSERT_TRUE(passes) << passes.error().message();
  EXPECT_EQ(halcyra::testing::read_file(staged("agentd-empty.verified")), "");
  EXPECT_TRUE(reverify_pass(journal_, ctx()));
}

TEST_F(ArtifactPassesTest, ATamperedVerifiedFileIsRefusedByTheReverifyPass) {
  ASSERT_TRUE(run_artifact_passes(journal_, ctx()));
  std::string tampered = agentd_bytes_;
  tampered[100] ^= 1;
  const int fd = ::open(staged("agentd-agentd.verified").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(::pwrite(fd, tampered.data(), tampered.size(), 0), static_cast<ssize_t>(tampered.size()));
  ::close(fd);

  auto again = reverify_pass(journal_, ctx());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "sha256 mismatch for agentd: expected " + base::sha256_hex(agentd_bytes_) +
                                         ", got " + base::sha256_hex(tampered));
}

TEST_F(ArtifactPassesTest, ADigestIsComparedTrimmedAndIgnoringCase) {
  for (std::string padded : {" \t" + base::sha256_hex(agentd_bytes_) + "\n", base::sha256_hex(agentd_bytes_)}) {
    for (char& c : padded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    journal_.artifacts["agentd"].sha256 = padded;
    journal_.phase.reset();
    auto ok = run_artifact_passes(journal_, ctx());
    EXPECT_TRUE(ok) << ok.error().message();
  }
}

struct SignatureCase {
  std::string name;
  std::function<std::string(const std::string& artifact)> signature;
  std::string detail;
};

class SignatureRefusal : public ArtifactPassesTest, public ::testing::WithParamInterface<SignatureCase> {};

TEST_P(SignatureRefusal, StopsTheVerifyPassBeforeAnythingIsPublished) {
  server_.serve("/releases/agentd.sig", HttpResponse::ok(GetParam().signature(agentd_bytes_)));
  ASSERT_TRUE(download_pass(journal_, ctx()));
  auto verified = verify_pass(journal_, ctx());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().kind(), errors::ErrorKind::ArtifactSignature);
  EXPECT_EQ(verified.error().message(), "ed25519 signature verification failed for agentd: " + GetParam().detail);
  EXPECT_EQ(journal_.phase, TransactionPhase::Downloaded);
  EXPECT_EQ(persisted_phase(), TransactionPhase::Downloaded);
  EXPECT_FALSE(entries(staging_.path).contains("agentd-agentd.verified"));
  EXPECT_EQ(entries(staging_.path).size(), 2u) << "no temporary left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Detached, SignatureRefusal,
    ::testing::Values(
        SignatureCase{"SixtyFiveBytes", [](const std::string& a) { return testing::sign_with_dev_key(a) + "x"; },
                      "signature must be 64 bytes, got 65"},
        SignatureCase{"Empty", [](const std::string&) { return std::string(); }, "signature must be 64 bytes, got 0"},
        SignatureCase{"HexInsteadOfRaw",
                      [](const std::string&) { return std::string(128, 'a'); }, "signature must be 64 bytes, got 128"},
        SignatureCase{"AnotherKey",
                      [](const std::string& a) { return testing::sign_with_other_key(a); },
                      "ed25519 verification failed"},
        SignatureCase{"OverTheDigestNotTheBytes",
                      [](const std::string& a) { return testing::sign_with_dev_key(base::sha256_hex(a)); },
                      "ed25519 verification failed"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(ArtifactPassesTest, AWrongDigestStopsBeforeTheSignatureIsFetched) {
  journal_.artifacts["agentd"].sha256 = std::string(64, '0');
  auto passes = run_artifact_passes(journal_, ctx());
  ASSERT_FALSE(passes);
  EXPECT_EQ(passes.error().message(), "sha256 mismatch for agentd: expected " + std::string(64, '0') + ", got " +
                                          base::sha256_hex(agentd_bytes_));
  EXPECT_EQ(server_.count("/releases/agentd.sig"), 0u);
  EXPECT_EQ(persisted_phase(), TransactionPhase::Downloaded);
}

TEST_F(ArtifactPassesTest, AFailedDownloadLeavesThePhaseAndNoTemporary) {
  server_.serve("/releases/Halcyra-1.2.0.zip", HttpResponse::status_only(503));
  auto passes = run_artifact_passes(journal_, ctx());
  ASSERT_FALSE(passes);
  EXPECT_EQ(passes.error().message(), "download of " + journal_.artifacts["halcyra-desktop"].url +
                                          " failed after 3 attempt(s): HTTP 503 Service Unavailable");
  EXPECT_FALSE(journal_.phase);
  EXPECT_FALSE(entries(txdir_.path).contains("transaction-journal.json"));
  // The artifact before it was already staged; the failed one left nothing.
  EXPECT_EQ(entries(staging_.path), (std::set<std::string>{"agentd-agentd.download"}));
}

TEST_F(ArtifactPassesTest, ABodyCutShortIsRetriedIntoAFreshFile) {
  HttpResponse cut = HttpResponse::ok(agentd_bytes_);
  cut.cut_after = 5000;
  server_.script("/releases/agentd", {cut, HttpResponse::ok(agentd_bytes_)});
  auto passes = run_artifact_passes(journal_, ctx());
  ASSERT_TRUE(passes) << passes.error().message();
  EXPECT_EQ(server_.count("/releases/agentd"), 2u);
  EXPECT_EQ(halcyra::testing::read_file(staged("agentd-agentd.verified")), agentd_bytes_);
  EXPECT_EQ(entries(staging_.path).size(), 4u) << "the cut try's temporary is gone";
}

TEST_F(ArtifactPassesTest, AnExistingStagedLeafOfTheWrongModeIsRefusedUnchanged) {
  halcyra::testing::write_file(staged("agentd-agentd.download"), "planted", 0644);
  auto passes = download_pass(journal_, ctx());
  ASSERT_FALSE(passes);
  EXPECT_EQ(passes.error().kind(), errors::ErrorKind::TransactionInvariant);
  EXPECT_EQ(halcyra::testing::read_file(staged("agentd-agentd.download")), "planted");
  EXPECT_EQ(entries(staging_.path).size(), 1u);
}

TEST_F(ArtifactPassesTest, AStagedPathWithoutASafeLeafIsRefused) {
  journal_.artifacts["agentd"].downloaded_path = staging_.path + "/..";
  auto passes = download_pass(journal_, ctx());
  ASSERT_FALSE(passes);
  EXPECT_EQ(passes.error().message(), "installer transaction invariant failed: artifact path " + staging_.path +
                                          "/.. has no safe leaf name");
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST(SafeLeaf, OnlyOneNormalComponentPasses) {
  struct Case {
    std::string path;
    std::optional<std::string> leaf;
  };
  const Case cases[] = {
      {"/t/staging/agentd-agentd.download", "agentd-agentd.download"},
      {"staging/x.verified/", "x.verified"},
      {"staging/x/.", "x"},
      {"x", "x"},
      {"/t/staging/..", std::nullopt},
      {".", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {std::string("/t/a\0b", 6), std::nullopt},
      {"/t/\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) {
    auto leaf = safe_leaf(c.path);
    if (c.leaf) {
      ASSERT_TRUE(leaf) << c.path;
      EXPECT_EQ(*leaf, *c.leaf);
    } else {
      ASSERT_FALSE(leaf) << c.path;
      EXPECT_EQ(leaf.error().message(),
                "installer transaction invariant failed: artifact path " + c.path + " has no safe leaf name");
    }
  }
}

}  // namespace
}  // namespace halcyra::download
