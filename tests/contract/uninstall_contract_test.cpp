/*
 * Checks the uninstall contract from its JSON text to the values derived from it. Parsing cases
 * edit the embedded text and feed it to the strict parser, while guard and layout cases change a
 * copy of the parsed contract and call the functions that take one as an argument. The accessors
 * without such an argument hand out one shared instance, which is why the tests compare addresses
 * and make their changes on copies. Exact counts and sample rows pin the embedded document itself,
 * so editing that document means updating them here.
 */
#include "contract/uninstall_contract.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>
#include <vector>

#include "halcyra/uninstall_contract_text.hpp"

namespace halcyra::contract {
namespace {

// Replaces the first occurrence only. If the searched text is gone from the document, a failure is
// recorded and the text comes back unchanged, so a case whose edit no longer applies is noticed.
// The search is literal, spaces and commas included, so reformatting the JSON also breaks it.
std::string with_replaced(std::string_view from, std::string_view to) {
  std::string text(kUninstallContractJson);
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(UninstallContract, EmbeddedDocumentIsWholeAndShared) {
  const UninstallContract& c = uninstall_contract();
  // Equal addresses show that a second call returns the same object and does not parse into a new
  // one.
  EXPECT_EQ(&c, &uninstall_contract());
  EXPECT_EQ(c.schema_version, 3u);
  EXPECT_EQ(c.paths.size(), 45u);
  EXPECT_EQ(c.patterns.size(), 13u);
  EXPECT_EQ(c.brand_history.size(), 3u);
  ASSERT_EQ(c.recovery_guards.size(), 1u);
  EXPECT_EQ(c.recovery_guards[0].path, "/private/var/tmp/halcyra-installer-transactions");
  EXPECT_EQ(c.copy.remove_button, "Remove (keeps your data)");
  EXPECT_EQ(c.paths.front().id, "desktop_presence_marker");
  EXPECT_EQ(c.paths.back().id, "desktop_mutation_runtime_windows");
  EXPECT_EQ(c.patterns.back().prefix, ".halcyra-agentd.exe.old-");
  EXPECT_EQ(c.paths[1].service_label, "ai.halcyra.desktop");
  EXPECT_EQ(c.paths[1].service_manager, "launchd_user");
  // An optional field that a row leaves out must read as absent and not as an empty string.
  EXPECT_FALSE(c.paths[1].producer_field);
  EXPECT_FALSE(c.paths[0].service_label);
}

// First use from many threads at once, in a fresh process so that first use really is concurrent.
TEST(UninstallContract, FirstUseFromManyThreadsYieldsOneContract) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The vector has its full size before any thread starts, so the references the threads write
    // through stay valid. Each thread has its own element, and the joins make the results visible
    // to the loop below.
    std::vector<const UninstallContract*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &uninstall_contract(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen)
      if (p != seen[0] || p->paths.size() != 45) ::_exit(1);
    ::_exit(&windows_layout() == &windows_layout() ? 0 : 1);
  }
  // The child reports through its exit status alone: 1 for a differing pointer or a wrong path
  // count. It leaves by _exit, so it does not run on into the remaining tests of the parent.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

struct ReadCase {
  const char* name;
  std::string text;
  const char* error;  // empty: the document reads
};

class StrictReading : public ::testing::TestWithParam<ReadCase> {};

// Errors are compared as prefixes, since a parser may append position and detail after the stable
// part. A case that lists just "valid uninstall contract JSON: " therefore accepts any wording
// behind it.
TEST_P(StrictReading, ReportsTheDocumentedErrorOrReads) {
  auto parsed = parse_uninstall_contract(GetParam().text);
  std::string expected = GetParam().error;
  if (expected.empty()) {
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->paths.size(), 45u);
    // Parsing keeps the {uid} placeholder; it is filled in when a guard is resolved for an
    // account.
    EXPECT_EQ(parsed->exclusion_guards[0].leaf, "{uid}.generation.fence");
  } else {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message().substr(0, expected.size()), expected);
  }
}

// Unknown fields are ignored, even when repeated as "x" is, but a repeated known field is an
// error, optional or not. "MissingSection" renames a key, so the new name is ignored and the old
// one is reported missing. "SchemaTooWide" uses 4294967299, which is 2^32 + 3: cut to 32 bits it
// would become the supported version 3, so the range has to be checked before narrowing.
// "DeeplyNested" opens 100000 arrays and must end in an ordinary error, not in an exhausted stack.
INSTANTIATE_TEST_SUITE_P(
    Documents, StrictReading,
    ::testing::Values(
        ReadCase{"Embedded", std::string(kUninstallContractJson), ""},
        ReadCase{"UnknownFieldsIgnored",
                 with_replaced(R"("role": "presence_marker"})",
                               R"("role": "presence_marker", "retire_after": {"v": [1, 2]}, "x": 1, "x": 2})"),
                 ""},
        ReadCase{"OptionalFieldNull",
                 with_replaced(R"("role": "presence_marker"})", R"("role": "presence_marker", "producer_field": null})"),
                 ""},
        ReadCase{"MissingLeaf", with_replaced(R"("leaf": "{uid}.generation.fence", )", ""),
                 "valid uninstall contract JSON: missing field `leaf`"},
        ReadCase{"MissingSection", with_replaced(R"("brand_history")", R"("brand_histories")"),
                 "valid uninstall contract JSON: missing field `brand_history`"},
        ReadCase{"MissingCopyText", with_replaced(R"("erase_button": "Erase everything",)", ""),
                 "valid uninstall contract JSON: missing field `erase_button`"},
        ReadCase{"DuplicateRowField",
                 with_replaced(R"("id": "desktop_presence_marker", )",
                               R"("id": "desktop_presence_marker", "id": "other", )"),
                 "valid uninstall contract JSON: duplicate field `id`"},
        ReadCase{"DuplicateOptionalField",
                 with_replaced(R"("producer_field": "agentd_bin")",
                               R"("producer_field": "agentd_bin", "producer_field": "desktop_app")"),
                 "valid uninstall contract JSON: duplicate field `producer_field`"},
        ReadCase{"DuplicateTopLevel",
                 with_replaced(R"("schema_version": 3,)", R"("schema_version": 3, "schema_version": 3,)"),
                 "valid uninstall contract JSON: duplicate field `schema_version`"},
        ReadCase{"OlderSchema", with_replaced(R"("schema_version": 3,)", R"("schema_version": 2,)"),
                 "supported uninstall contract schema"},
        ReadCase{"SchemaAsText", with_replaced(R"("schema_version": 3,)", R"("schema_version": "3",)"),
                 "valid uninstall contract JSON: invalid type"},
        ReadCase{"SchemaTooWide",
                 with_replaced(R"("schema_version": 3,)", R"("schema_version": 4294967299,)"),
                 "valid uninstall contract JSON: invalid type"},
        ReadCase{"RowNotAnObject", with_replaced(R"("brand_history": [)", R"("brand_history": [7, )"),
                 "valid uninstall contract JSON: invalid type"},
        ReadCase{"Truncated", std::string(kUninstallContractJson.substr(0, 300)),
                 "valid uninstall contract JSON: "},
        ReadCase{"SyntaxKeepsTheLibraryTag", "{",
                 "valid uninstall contract JSON: [json.exception.parse_error.101] parse error at line 1, column 2: "
                 "syntax error while parsing object key - unexpected end of input; expected string literal"},
        ReadCase{"TrailingText", std::string(kUninstallContractJson) + "{}",
                 "valid uninstall contract JSON: "},
        ReadCase{"DeeplyNested", std::string(100000, '['), "valid uninstall contract JSON: "}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(UninstallContract, ResolvesExclusionGuardsForAnAccount) {
  auto shared = resolve_exclusion_guard(kSharedExclusionRole, 501);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->id, "install_uninstall_macos");
  EXPECT_EQ(shared->path, "/private/var/tmp/halcyra-install-uninstall");
  EXPECT_EQ(shared->leaf, "501.generation.fence");
  EXPECT_EQ(shared->authority, "root_parent_user_leaf");
  EXPECT_EQ(shared->policy, "exclusive_durable_generation_fence");

  // Account 0 is a valid input and gives a leaf with ".0.". This guard sits directly in the shared
  // temporary folder, so its leaf carries the product prefix that the other guard has in its
  // folder name.
  auto account = resolve_exclusion_guard(kAccountExclusionRole, 0);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->path, "/private/var/tmp");
  EXPECT_EQ(account->leaf, "halcyra-install-uninstall.0.generation.fence");
  EXPECT_EQ(account->role, "install_uninstall_user_exclusion");

  // A role that matches no exclusion guard gives an error and no default guard.
  EXPECT_FALSE(resolve_exclusion_guard("installer_recovery_evidence", 501));
  EXPECT_FALSE(resolve_exclusion_guard("", 501));
}

TEST(UninstallContract, GuardResolutionTakesTheFirstMacosRowAndItsRoot) {
  // This is a copy, so the rows added below do not reach the shared contract.
  UninstallContract c = uninstall_contract();
  ExclusionGuardSpec g = c.exclusion_guards[0];
  g.role = "probe";
  g.platform = "linux";
  g.id = "linux_only";
  // push_back stores a copy of g, so the same variable can be altered for the next row. The three
  // added rows share the role "probe" and differ in platform, root and id.
  c.exclusion_guards.push_back(g);
  g.platform = "all";
  g.root = "home_or_temp";
  g.path = "fences//{uid}/{uid}";
  g.leaf = "{uid}{uid}.lock";
  g.id = "everywhere";
  c.exclusion_guards.push_back(g);
  g.root = "absolute";
  g.id = "later";
  c.exclusion_guards.push_back(g);

  auto r = resolve_exclusion_guard(c, "probe", 42);
  ASSERT_TRUE(r);
  // The linux row is passed over although it comes first, the "all" row counts for macOS, and the
  // "later" row loses by order.
  EXPECT_EQ(r->id, "everywhere");
  // The root "home_or_temp" becomes /tmp here, the double slash collapses, and both placeholders
  // are replaced: "fences//{uid}/{uid}" with 42 ends as "/tmp/fences/42/42".
  EXPECT_EQ(r->path, "/tmp/fences/42/42");
  EXPECT_EQ(r->leaf, "4242.lock");

  // Index 3 is the "everywhere" row as long as the embedded document has two exclusion guards.
  // With the root "home" no guard is expected, even though another row with the same role follows.
  c.exclusion_guards[3].root = "home";
  EXPECT_FALSE(resolve_exclusion_guard(c, "probe", 42));
}

TEST(UninstallContract, WindowsLayoutOfTheEmbeddedDocument) {
  const WindowsLayout& w = windows_layout();
  EXPECT_EQ(w.desktop_dir, "Programs/Halcyra");
  EXPECT_EQ(w.desktop_file, "halcyra-desktop.exe");
  EXPECT_EQ(w.data_root, "Halcyra");
  EXPECT_EQ(&w, &windows_layout());
}

// One way to break a single row. The mutation is a plain function pointer, so the lambdas in the
// table must not capture anything.
struct LayoutCase {
  const char* name;
  const char* row;
  void (*mutate)(PathSpec&);  // null: remove the row
  const char* error;
};

class WindowsLayoutChecks : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(WindowsLayoutChecks, RefuseAnInconsistentDocument) {
  UninstallContract c = uninstall_contract();
  auto it = std::find_if(c.paths.begin(), c.paths.end(),
                         [](const PathSpec& p) { return p.id == GetParam().row; });
  // A row id that no longer exists stops the test here, before the iterator is used.
  ASSERT_NE(it, c.paths.end());
  if (GetParam().mutate) {
    GetParam().mutate(*it);
  } else {
    // Erasing invalidates the iterator, so nothing after this branch may use it.
    c.paths.erase(it);
  }
  auto layout = derive_windows_layout(c);
  ASSERT_FALSE(layout);
  // The whole message is compared here, unlike in the parsing cases, so a change of wording in the
  // layout checks must be repeated in the table.
  EXPECT_EQ(layout.error().message(), GetParam().error);
}

// Each case breaks one rule and leaves the rest of the document intact, which ties the message to
// that rule. "DesktopNotWindows" shows that "all" is refused as well: the platform must name
// Windows itself. "DesktopWithoutDir" drops the folder part, which leaves nothing to fill
// desktop_dir.
INSTANTIATE_TEST_SUITE_P(
    Rows, WindowsLayoutChecks,
    ::testing::Values(
        LayoutCase{"DesktopMissing", "managed_desktop_windows", nullptr,
                   "contract.json must declare managed_desktop_windows"},
        LayoutCase{"DesktopNotWindows", "managed_desktop_windows",
                   [](PathSpec& p) { p.platform = "all"; }, "managed_desktop_windows is Windows"},
        LayoutCase{"DesktopWrongRoot", "managed_desktop_windows", [](PathSpec& p) { p.root = "home"; },
                   "managed_desktop_windows must be rooted at %LOCALAPPDATA%"},
        LayoutCase{"DesktopErased", "managed_desktop_windows",
                   [](PathSpec& p) { p.action = "erase_file"; },
                   "managed_desktop_windows is a single application file; a directory or erase-scoped "
                   "action there would change what an ordinary Remove touches"},
        LayoutCase{"DesktopWithoutDir", "managed_desktop_windows",
                   [](PathSpec& p) { p.path = "halcyra-desktop.exe"; },
                   "managed_desktop_windows must be <dir>/<file>"},
        LayoutCase{"DataRootMissing", "desktop_named_windows", nullptr,
                   "contract.json must declare desktop_named_windows"},
        LayoutCase{"DataRootWrongRoot", "desktop_named_windows",
                   [](PathSpec& p) { p.root = "absolute"; },
                   "desktop_named_windows must be rooted at %LOCALAPPDATA%"},
        LayoutCase{"DataRootRemoved", "desktop_named_windows",
                   [](PathSpec& p) { p.action = "remove_dir"; },
                   "desktop_named_windows is the Erase-only data root; a Remove-scoped action there "
                   "would delete user data on an ordinary uninstall"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(UninstallContract, ProducerRowsNameTheInstallersManagedPaths) {
  std::map<std::string, std::string> macos;
  // Reading producer_field without a test relies on producer_rows returning only rows that have
  // one. emplace keeps the first path for a repeated name, so this map would not reveal a second,
  // conflicting row.
  for (const PathSpec* row : producer_rows(uninstall_contract(), "macos"))
    macos.emplace(*row->producer_field, row->path);
  EXPECT_EQ(macos, (std::map<std::string, std::string>{
                       {"agentd_bin", ".local/bin/halcyra-agentd"},
                       {"desktop_app", "Applications/Halcyra.app"},
                       {"installed_via_manifest", ".halcyra/installed-via-halcyra.json"},
                       {"agentd_path_pointer",
                        "Library/Application Support/Halcyra/Halcyra/agentd-path.json"}}));
  EXPECT_EQ(producer_rows(uninstall_contract(), "linux").size(), 5u);
}

}  // namespace
}  // namespace halcyra::contract
