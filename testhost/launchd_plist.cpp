/*
 * Reads XML or binary property lists through libplist, either to build a JobDefinition from a job
 * file or to look up one value by a dotted key path. Both uses begin with parse, whose PlistPtr
 * owns the whole tree; the nodes passed to the typed readers are borrowed from it and must not
 * outlive it. Those readers give nullopt for a missing node or another type, so lookups can be
 * passed straight in and defaults chosen with value_or.
 */
#include "launchd_plist.hpp"

#include <plist/plist.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "host_env.hpp"

namespace halcyra::testhost {
namespace {

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

PlistPtr parse(const std::string& bytes) {
  plist_t root = nullptr;
  // The eight-byte signature selects the binary parser and all else is tried as XML. root starts
  // as null, so input that yields no tree gives an empty pointer.
  if (bytes.size() >= 8 && bytes.compare(0, 8, "bplist00") == 0) {
    plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  } else {
    plist_from_xml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  }
  return PlistPtr(root);
}

std::optional<std::string> string_of(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* s = nullptr;
  plist_get_string_val(node, &s);
  std::string out = s ? s : "";
  // libplist hands out its own allocated copy of the string, which the caller must free once out
  // has been filled.
  free(s);
  return out;
}

std::optional<bool> bool_of(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
  std::uint8_t b = 0;
  plist_get_bool_val(node, &b);
  return b != 0;
}

std::optional<long long> int_of(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  std::uint64_t v = 0;
  plist_get_uint_val(node, &v);
  return static_cast<long long>(v);
}

std::optional<std::string> scalar_text(plist_t node) {
  if (auto s = string_of(node)) return s;
  if (auto b = bool_of(node)) return *b ? "true" : "false";
  if (auto i = int_of(node)) return std::to_string(*i);
  if (node != nullptr && plist_get_node_type(node) == PLIST_REAL) {
    double d = 0;
    plist_get_real_val(node, &d);
    // std::to_string writes six decimals, so a real 1.5 becomes 1.500000.
    std::string t = std::to_string(d);
    return t;
  }
  return std::nullopt;
}

}  // namespace

PlistRead read_job_plist(const std::string& path) {
  PlistRead r;
  const auto bytes = read_text(path);
  if (!bytes) {
    // The errors are errno values, which bootstrap prints with strerror. errno is read right after
    // read_text, before another call can change it.
    r.error = errno == ENOENT ? 2 : 5;
    return r;
  }
  const PlistPtr root = parse(*bytes);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    r.error = 5;
    return r;
  }
  plist_t d = root.get();
  JobDefinition job;
  const auto label = string_of(plist_dict_get_item(d, "Label"));
  if (!label || label->empty()) {
    r.error = 5;
    return r;
  }
  job.label = *label;
  if (plist_t args = plist_dict_get_item(d, "ProgramArguments"); args && plist_get_node_type(args) == PLIST_ARRAY) {
    for (std::uint32_t i = 0; i < plist_array_get_size(args); ++i) {
      const auto a = string_of(plist_array_get_item(args, i));
      // One argument that is not a string refuses the whole file; skipping it would shift the
      // later arguments.
      if (!a) {
        r.error = 5;
        return r;
      }
      job.arguments.push_back(*a);
    }
  }
  // Program and ProgramArguments fill in for each other: arguments a, b alone give program a, and
  // Program x alone gives the single argument x. With neither, the file is refused, so both fields
  // are nonempty on success.
  job.program = string_of(plist_dict_get_item(d, "Program")).value_or(job.arguments.empty() ? "" : job.arguments[0]);
  if (job.program.empty()) {
    r.error = 5;
    return r;
  }
  if (job.arguments.empty()) job.arguments.push_back(job.program);
  if (plist_t env = plist_dict_get_item(d, "EnvironmentVariables"); env && plist_get_node_type(env) == PLIST_DICT) {
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(env, &it);
    for (;;) {
      char* key = nullptr;
      plist_t value = nullptr;
      plist_dict_next_item(env, it, &key, &value);
      if (key == nullptr) break;
      // Values that are not strings are skipped. The key is a copy to be freed either way, while
      // the value still belongs to the tree.
      if (auto v = string_of(value)) job.environment[key] = *v;
      free(key);
    }
    free(it);
  }
  job.stdout_path = string_of(plist_dict_get_item(d, "StandardOutPath")).value_or("");
  job.stderr_path = string_of(plist_dict_get_item(d, "StandardErrorPath")).value_or("");
  job.working_directory = string_of(plist_dict_get_item(d, "WorkingDirectory")).value_or("");
  job.run_at_load = bool_of(plist_dict_get_item(d, "RunAtLoad")).value_or(false);
  if (plist_t ka = plist_dict_get_item(d, "KeepAlive")) {
    if (auto b = bool_of(ka)) {
      job.keep_alive = *b ? KeepAlive::always : KeepAlive::never;
    } else if (plist_get_node_type(ka) == PLIST_DICT) {
      const auto successful = bool_of(plist_dict_get_item(ka, "SuccessfulExit"));
      // Only SuccessfulExit set to false means restart on failure; a dictionary with true, or
      // without that key, counts as always.
      job.keep_alive = successful && !*successful ? KeepAlive::on_failure : KeepAlive::always;
    }
  }
  if (auto t = int_of(plist_dict_get_item(d, "ThrottleInterval"))) job.throttle_interval = static_cast<int>(*t);
  if (auto t = int_of(plist_dict_get_item(d, "ExitTimeOut"))) job.exit_timeout = static_cast<int>(*t);
  r.job = std::move(job);
  return r;
}

PlistValue extract_plist_value(const std::string& bytes, const std::string& key_path) {
  PlistValue v;
  const PlistPtr root = parse(bytes);
  if (!root) return v;
  // Set before the lookup, so a caller can tell unreadable input from a key that was not found,
  // where raw alone is empty.
  v.parsed = true;
  plist_t node = root.get();
  std::size_t start = 0;
  // For A.0 the first part ends at 1 and start becomes 2; the second ends at 3 and start becomes
  // 4, past the size of 3, which ends the walk. Digits index an array but are an ordinary key in a
  // dictionary.
  while (node != nullptr && start <= key_path.size()) {
    auto end = key_path.find('.', start);
    if (end == std::string::npos) end = key_path.size();
    const std::string part = key_path.substr(start, end - start);
    if (plist_get_node_type(node) == PLIST_DICT) {
      node = plist_dict_get_item(node, part.c_str());
    } else if (plist_get_node_type(node) == PLIST_ARRAY && !part.empty() &&
               part.find_first_not_of("0123456789") == std::string::npos) {
      node = plist_array_get_item(node, static_cast<std::uint32_t>(std::stoul(part)));
    } else {
      node = nullptr;
    }
    start = end + 1;
  }
  v.raw = scalar_text(node);
  return v;
}

}  // namespace halcyra::testhost
