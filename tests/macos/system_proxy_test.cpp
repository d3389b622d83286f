// The Mac's proxy settings as "scutil --proxy" prints them, read into the plain setting the download
// follows, and every setting it cannot follow refused by name.
#include <gtest/gtest.h>

#include "macos/console/dynamic_store.hpp"
#include "macos/console/system_proxy.hpp"

namespace halcyra::macos {
namespace {

// What a Mac with an explicit web proxy prints: the global settings, then the same per interface.
constexpr std::string_view kExplicit = R"(<dictionary> {
  ExceptionsList : <array> {
    0 : *.local
    1 : 169.254/16
    2 : *.corp.example
    3 : build.example
  }
  FTPPassive : 1
  HTTPEnable : 1
  HTTPPort : 3128
  HTTPProxy : proxy.corp.example
  HTTPSEnable : 1
  HTTPSPort : 8443
  HTTPSProxy : 10.0.0.2
  __SCOPED__ : <dictionary> {
    en0 : <dictionary> {
      ExceptionsList : <array> {
        0 : *.local
      }
      HTTPSEnable : 1
      HTTPSPort : 8443
      HTTPSProxy : 10.0.0.2
    }
  }
}
)";

TEST(SystemProxy, AnExplicitProxyGivesEachSchemeItsEndpointAndTheExceptions) {
  auto proxy = parse_system_proxy(kExplicit);
  ASSERT_TRUE(proxy) << proxy.error();
  EXPECT_EQ(proxy->https, "10.0.0.2:8443");
  EXPECT_EQ(proxy->http, "proxy.corp.example:3128");
  EXPECT_EQ(proxy->exceptions, (std::vector<std::string>{".local", "169.254/16", ".corp.example", "build.example"}));
}

TEST(SystemProxy, AMacWithoutAProxyGoesDirect) {
  auto proxy = parse_system_proxy("<dictionary> {\n  ExceptionsList : <array> {\n    0 : *.local\n    1 : 169.254/16\n"
                                  "  }\n  FTPPassive : 1\n}\n");
  ASSERT_TRUE(proxy) << proxy.error();
  EXPECT_FALSE(proxy->https);
  EXPECT_FALSE(proxy->http);
  // Disabled settings, whatever they name, are not followed.
  proxy = parse_system_proxy("<dictionary> {\n  HTTPSEnable : 0\n  HTTPSPort : 1\n  HTTPSProxy : p\n"
                             "  ProxyAutoConfigEnable : 0\n  ProxyAutoConfigURLString : http://wpad/x.pac\n}\n");
  ASSERT_TRUE(proxy) << proxy.error();
  EXPECT_FALSE(proxy->https);
  proxy = parse_system_proxy("<dictionary> {\n  HTTPSEnable : 1\n  HTTPSPort : 3128\n  HTTPSProxy : fd00::1\n}\n");
  ASSERT_TRUE(proxy) << proxy.error();
  EXPECT_EQ(proxy->https, "[fd00::1]:3128");
}

TEST(SystemProxy, WhatCannotBeFollowedIsRefusedByName) {
  const std::string prefix = "the Mac's proxy settings ";
  const std::pair<std::string, std::string> cases[] = {
      {"  ProxyAutoConfigEnable : 1\n  ProxyAutoConfigURLString : http://u:secret@wpad.corp.example/proxy.pac\n"
       "  HTTPSEnable : 1\n  HTTPSPort : 1\n  HTTPSProxy : p\n",
       "use a proxy auto-configuration file (ProxyAutoConfigEnable, ProxyAutoConfigURLString "
       "http://***@wpad.corp.example/proxy.pac), which this installer does not evaluate; set an explicit HTTPS "
       "proxy for the network service, or HTTPS_PROXY for the run"},
      {"  ProxyAutoDiscoveryEnable : 1\n",
       "use automatic proxy discovery (ProxyAutoDiscoveryEnable), which this installer does not perform; set an "
       "explicit HTTPS proxy for the network service, or HTTPS_PROXY for the run"},
      {"  SOCKSEnable : 1\n  SOCKSPort : 1080\n  SOCKSProxy : socks.example\n",
       "name only a SOCKS proxy (SOCKSEnable), which this installer does not use; set an explicit HTTPS proxy for "
       "the network service, or HTTPS_PROXY for the run"},
      {"  HTTPSEnable : 1\n  HTTPSPort : 3128\n", "enable HTTPSEnable but HTTPSProxy is missing"},
      {"  HTTPSEnable : 1\n  HTTPSPort : 3128\n  HTTPSProxy : a b\n", "enable HTTPSEnable but HTTPSProxy \"a b\" is not a host name"},
      {"  HTTPEnable : 1\n  HTTPProxy : p\n  HTTPPort : 70000\n", "enable HTTPEnable but HTTPPort \"70000\" is not a port"},
      {"  HTTPEnable : 1\n  HTTPProxy : p\n", "enable HTTPEnable but HTTPPort is missing"},
      {"  ExceptionsList : <array> {\n    0 : a,b\n  }\n",
       "have an ExceptionsList entry \"a,b\" that this installer cannot follow"},
      {"  ExceptionsList : x\n", "have an ExceptionsList that is not a list"},
  };
  for (const auto& [body, message] : cases) {
    auto proxy = parse_system_proxy("<dictionary> {\n" + body + "}\n");
    ASSERT_FALSE(proxy) << body;
    EXPECT_EQ(proxy.error(), prefix + message);
  }
}

TEST(StoreDictionary, ReadsNestedDictionariesAndArraysInOrder) {
  auto parsed = parse_store_dictionary(kExplicit);
  ASSERT_TRUE(parsed) << parsed.error();
  const StoreValue* list = parsed->find("ExceptionsList");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->kind, StoreValue::Kind::array);
  ASSERT_EQ(list->members.size(), 4u);
  EXPECT_EQ(list->members[2].second.text, "*.corp.example");
  const StoreValue* scoped = parsed->find("__SCOPED__");
  ASSERT_NE(scoped, nullptr);
  ASSERT_NE(scoped->find("en0"), nullptr);
  EXPECT_EQ(scoped->find("en0")->find("HTTPSPort")->text, "8443");
  EXPECT_EQ(parsed->find("HTTPPort")->text, "3128");
  EXPECT_EQ(parsed->find("Missing"), nullptr);
}

TEST(StoreDictionary, RefusesWhatIsNotOneWholeDictionary) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "no dictionary"},
      {"  No such key\n", "line 1 does not open a dictionary: No such key"},
      {"<dictionary> {\n  A : 1\n", "an unterminated dictionary"},
      {"<dictionary> {\n  A : 1\n}\n}\n", "line 4 follows the end of the dictionary: }"},
      {"<dictionary> {\n  garbage\n}\n", "line 2 is not a \"key : value\": garbage"},
      {"<dictionary> {\n  L : <array> {\n    1 : x\n  }\n}\n", "line 3 is not the next row of its array: 1 : x"},
      {"<dictionary> {\n" + std::string(8, ' ') + "a : <dictionary> {\n  b : <dictionary> {\n  c : <dictionary> {\n"
       "  d : <dictionary> {\n  e : <dictionary> {\n  f : <dictionary> {\n  g : <dictionary> {\n  h : <dictionary> {\n",
       "line 9 nests deeper than 8: h : <dictionary> {"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_store_dictionary(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), message);
  }
}

}  // namespace
}  // namespace halcyra::macos
