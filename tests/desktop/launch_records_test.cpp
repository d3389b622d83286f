// The launch's fixed texts and records: the job property list, install-launch names, the
// provisional receipt, and lsof's escaped names.
#include <gtest/gtest.h>

#include "macos/desktop/desktop_launch.hpp"
#include "macos/desktop/launch_receipt.hpp"

namespace halcyra::macos::desktop {
namespace {

// The letter a is a hex digit, so these 64 characters satisfy the label rule tested below; one
// value then serves as both the label suffix and the receipt's generation.
const std::string kGen(64, 'a');

TEST(InstallLaunchPlist, IsExactlyTheDocumentedText) {
  // The executable path carries all five characters that XML reserves, so this one comparison
  // covers every escape, from & to &amp; through > to &gt;. The whole text is compared, so a
  // changed line break or key order fails too.
  EXPECT_EQ(install_launch_plist("ai.halcyra.desktop.install-launch." + kGen,
                                 "/Applications/Halcyra.app/Contents/MacOS/A&B<'\">"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict>\n"
            "<key>Label</key><string>ai.halcyra.desktop.install-launch." + kGen + "</string>\n"
            "<key>ProgramArguments</key><array><string>/Applications/Halcyra.app/Contents/MacOS/"
            "A&amp;B&lt;&apos;&quot;&gt;</string></array>\n"
            "<key>RunAtLoad</key><true/><key>KeepAlive</key><false/>\n"
            "</dict></plist>\n");
  // Invalid UTF-8 in the executable becomes U+FFFD rather than an unreadable property list.
  EXPECT_NE(install_launch_plist("L", "/x/\xff").find("/x/\xEF\xBF\xBD</string>"), std::string::npos);
}

TEST(InstallLaunchNames, OnlyThePrefixAndExactly64HexDigits) {
  const std::string p = "ai.halcyra.desktop.install-launch.";
  struct Case {
    std::string label;
    bool is_label;
  };
  // Lengths 63 and 65 bracket the required 64, F shows that upper case counts as hex, g is the
  // first letter past the hex digits, and .old shows that nothing may follow the digits.
  const Case cases[] = {
      {p + kGen, true},
      {p + std::string(64, 'F'), true},
      {p + std::string(63, 'a'), false},
      {p + std::string(65, 'a'), false},
      {p + std::string(63, 'a') + "g", false},
      {p + kGen + ".old", false},
      {"ai.halcyra.agentd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_install_launch_label(c.label), c.is_label) << c.label;
    // A file name is a label plus .plist, so the verdict must carry over: 63 digits stay refused
    // even with the right suffix.
    EXPECT_EQ(is_install_launch_plist_name(c.label + ".plist"), c.is_label) << c.label;
  }
  EXPECT_FALSE(is_install_launch_plist_name(p + kGen + ".plist.bak"));
  // A valid label is not yet a file name; the suffix is required.
  EXPECT_FALSE(is_install_launch_plist_name(p + kGen));
}

TEST(ProvisionalReceipt, WrittenCompactInOrderAndReadStrictly) {
  // Both optional fields start empty, and the expected text shows them written as null rather than
  // left out.
  DesktopLaunchProvisionalReceipt r{kGen, "ai.halcyra.desktop.install-launch." + kGen, std::nullopt, std::nullopt,
                                    "/Applications/Halcyra.app/Contents/MacOS/Halcyra", "ai.halcyra.desktop"};
  const std::string text = provisional_receipt_text(r);
  EXPECT_EQ(text, "{\"transaction_generation\":\"" + kGen + "\",\"job_identity\":\"ai.halcyra.desktop.install-launch." +
                      kGen + "\",\"pid\":null,\"start_identity\":null,\"executable_path\":"
                      "\"/Applications/Halcyra.app/Contents/MacOS/Halcyra\",\"bundle_identifier\":\"ai.halcyra.desktop\"}");
  EXPECT_EQ(parse_provisional_receipt(text), r);
  // With both optional fields filled, only the round trip is checked, not the exact text.
  r.pid = 4242;
  r.start_identity = "1765590000:123456";
  EXPECT_EQ(parse_provisional_receipt(provisional_receipt_text(r)), r);

  // The first three texts are the valid one minus its closing brace, so each has just the fault
  // named beside it. In the third, pid is null and then 1, which a reader that keeps either value
  // would wrongly accept.
  const std::string bad[] = {
      text.substr(0, text.size() - 1),                                       // truncated
      text.substr(0, text.size() - 1) + ",\"extra\":1}",                     // unknown member
      text.substr(0, text.size() - 1) + ",\"pid\":1}",                       // repeated member
      "{\"transaction_generation\":\"x\"}",                                  // missing members
  };
  for (const auto& b : bad) EXPECT_FALSE(parse_provisional_receipt(b).has_value()) << b;
  std::string negative = text;
  // The 10 is the length of "pid":null with its quotes. All other members stay valid, so only the
  // negative number can cause the refusal.
  negative.replace(negative.find("\"pid\":null"), 10, "\"pid\":-1");
  EXPECT_FALSE(parse_provisional_receipt(negative).has_value());
}

TEST(LsofNames, EscapedBytesAreDecodedBeforeComparing) {
  const std::string exe = "/Applications/Halcyra.app/Contents/MacOS/Halcyr\xC3\xA4";
  // The doubled backslashes put the literal characters \xc3\xa4 in the listing, while exe holds
  // the two raw bytes, so they match only after decoding.
  const std::string listing = "p4242\nftxt\nn/Applications/Halcyra.app/Contents/MacOS/Halcyr\\xc3\\xa4\nftxt\nn/usr/lib/dyld\n";
  EXPECT_TRUE(lsof_lists_path(listing, exe));
  EXPECT_FALSE(lsof_lists_path("p1\nftxt\nn/usr/lib/dyld\n", exe));
  // A path that merely contains the text "\x" but no valid escape stays as it is.
  EXPECT_EQ(decode_lsof_escapes("a\\xZZ\\x4"), "a\\xZZ\\x4");
  // Hex digits count in either case: 2F here, c3 in the listing above.
  EXPECT_EQ(decode_lsof_escapes("\\x41\\x2F"), "A/");
}

}  // namespace
}  // namespace halcyra::macos::desktop
