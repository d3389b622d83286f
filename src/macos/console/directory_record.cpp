#include "macos/console/directory_record.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "macos/console/command_text.hpp"

namespace halcyra::macos {
namespace {

constexpr std::array<std::string_view, 4> kKeys = {"RecordName", "UniqueID", "PrimaryGroupID",
                                                   "NFSHomeDirectory"};

struct Attribute {
  std::size_t rows = 0;      // lines that start with the key
  bool malformed = false;    // a value line that belongs to no multi-line key
  std::vector<std::string> values;
};

InstallerError fail(std::string_view code, std::string detail) {
  return InstallerError::console_user(std::string(code), std::move(detail));
}

InstallerError no_row(std::string_view key) {
  return fail("directory_service_parse", std::string(key) + " must contain one non-empty row");
}

// The index of the requested key a line starts ("K:" alone or "K:" and white space), if any.
std::optional<std::size_t> key_of(std::string_view line) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const std::string_view k = kKeys[i];
    if (line.size() <= k.size() || line.substr(0, k.size()) != k || line[k.size()] != ':') continue;
    const std::string_view rest = line.substr(k.size() + 1);
    if (rest.empty() || trim(rest.substr(0, 1)).empty()) return i;
  }
  return std::nullopt;
}

// The one-line form's values: separated by blanks, each trimmed as a value line is, so that a
// value reads the same in either form.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = std::min(text.find_first_of(" \t", i), text.size());
    const std::string_view word = trim(text.substr(i, end - i));
    if (!word.empty()) words.emplace_back(word);
    i = end + 1;
  }
  return words;
}

std::array<Attribute, 4> collect(std::string_view text) {
  std::array<Attribute, 4> attrs;
  // The attribute whose value lines may follow: a requested key printed alone (index), another
  // key (none), or a one-line requested key, after which a value line is malformed (sealed).
  std::optional<std::size_t> open;
  std::optional<std::size_t> sealed;
  for (const std::string_view line : split_lines(text)) {
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (open) attrs[*open].values.emplace_back(trim(line));
      else if (sealed) attrs[*sealed].malformed = true;
      continue;
    }
    open.reset();
    sealed.reset();
    const auto key = key_of(line);
    if (!key) continue;
    Attribute& a = attrs[*key];
    ++a.rows;
    const std::string_view rest = trim(line.substr(kKeys[*key].size() + 1));
    if (rest.empty()) {
      open = key;
    } else {
      a.values = split_words(rest);
      sealed = key;
    }
  }
  return attrs;
}

Result<const std::vector<std::string>*> values_of(const std::array<Attribute, 4>& attrs, std::size_t i) {
  const Attribute& a = attrs[i];
  bool ok = a.rows == 1 && !a.malformed && !a.values.empty();
  for (const std::string& v : a.values) ok = ok && !v.empty();
  if (!ok) return std::unexpected(no_row(kKeys[i]));
  return &a.values;
}

Result<std::string> single_value(const std::array<Attribute, 4>& attrs, std::size_t i) {
  const std::vector<std::string>* values = TRY(values_of(attrs, i));
  if (values->size() != 1) return std::unexpected(no_row(kKeys[i]));
  return values->front();
}

Result<std::uint32_t> number(std::string_view label, const std::string& value) {
  auto parsed = parse_u32(value);
  if (!parsed) {
    return std::unexpected(fail("identity_parse", "invalid " + std::string(label) + " " + value + ": " + std::string(describe(parsed.error()))));
  }
  return *parsed;
}

}  // namespace

Result<DirectoryRecord> parse_directory_record(std::string_view text, std::string_view console_name) {
  const std::array<Attribute, 4> attrs = collect(text);
  DirectoryRecord record;

  const std::vector<std::string>* aliases = TRY(values_of(attrs, 0));
  std::size_t matches = 0;
  for (const std::string& alias : *aliases) matches += alias == console_name ? 1 : 0;
  if (matches != 1) {
    return std::unexpected(
        fail("directory_service_parse", "RecordName aliases do not contain exactly one console username"));
  }
  record.name = std::string(console_name);
  record.uid = TRY(number("UniqueID", TRY(single_value(attrs, 1))));
  record.gid = TRY(number("PrimaryGroupID", TRY(single_value(attrs, 2))));
  record.home = TRY(single_value(attrs, 3));
  return record;
}

}  // namespace halcyra::macos
