/*
 * Turns the answer of scutil into proxy settings for the download, or into one error text that
 * says why it cannot. system_proxy_source returns a callable; each call starts scutil afresh,
 * checks its exit and encoding, and passes the output to parse_system_proxy. That builds a
 * StoreValue tree and tests it in a fixed order: auto-configuration, discovery, HTTPS, HTTP, SOCKS
 * alone, then the exceptions. The first problem ends the reading, so partial settings are not
 * returned.
 */
#include "macos/console/system_proxy.hpp"

#include <chrono>
#include <optional>

#include "base/utf8.hpp"
#include "macos/console/command_text.hpp"
#include "macos/console/dynamic_store.hpp"
#include "os/process/host_command.hpp"
#include "plan/url_redaction.hpp"

namespace halcyra::macos {
namespace {

using namespace std::chrono_literals;
constexpr auto kProbeTimeout = 2000ms;
// The error texts built here start with this and go on with a verb, so the trailing space matters.
constexpr std::string_view kCannotFollow = "the Mac's proxy settings ";

// Only the text "1" counts as on; an absent key, "0" or a container is off.
bool enabled(const StoreValue& settings, std::string_view key) {
  const StoreValue* v = settings.find(key);
  return v != nullptr && v->kind == StoreValue::Kind::text && v->text == "1";
}

// An absent key, an empty value and a container all give an empty string, which the callers report
// as missing.
std::string text_of(const StoreValue& settings, std::string_view key) {
  const StoreValue* v = settings.find(key);
  return v != nullptr && v->kind == StoreValue::Kind::text ? v->text : std::string();
}

// Slashes, at signs and blanks are left out, so endpoint refuses a value that carries a URL scheme
// or a user part. Colons are allowed but brackets are not, because endpoint adds the brackets
// itself.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == ':';
}

// "host:port" of an enabled proxy ("[v6]:port" for an address with colons), or why it does not read.
std::expected<std::string, std::string> endpoint(const StoreValue& settings, std::string_view scheme) {
  const std::string host_key = std::string(scheme) + "Proxy";
  const std::string port_key = std::string(scheme) + "Port";
  const std::string host = text_of(settings, host_key);
  bool ok = !host.empty();
  for (const char c : host) ok = ok && host_char(c);
  if (!ok) {
    return std::unexpected(std::string(kCannotFollow) + "enable " + std::string(scheme) + "Enable but " + host_key +
                           " " + (host.empty() ? std::string("is missing") : quoted_text(host) + " is not a host name"));
  }
  const std::string port_text = text_of(settings, port_key);
  const auto port = parse_u32(port_text);
  // Both 0 and 65536 fit 32 bits, so parsing alone would let them through; the range test refuses
  // them.
  if (!port || *port == 0 || *port > 65535) {
    return std::unexpected(std::string(kCannotFollow) + "enable " + std::string(scheme) + "Enable but " + port_key +
                           " " + (port_text.empty() ? std::string("is missing") : quoted_text(port_text) + " is not a port"));
  }
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(*port);
}

// An empty result means either that the proxy is off or that its values do not read, and only
// error tells the two apart. It is written on failure alone, so the caller has to pass it in
// empty.
std::optional<std::string> proxy_for(const StoreValue& settings, std::string_view scheme, std::string& error) {
  if (!enabled(settings, std::string(scheme) + "Enable")) return std::nullopt;
  auto e = endpoint(settings, scheme);
  if (!e) {
    error = e.error();
    return std::nullopt;
  }
  return *e;
}

// The exceptions as the library takes them: "*.example.com" matches the domain's hosts, which the
// library writes ".example.com"; an entry it could not take as one item is refused.
std::expected<std::vector<std::string>, std::string> exceptions(const StoreValue& settings) {
  std::vector<std::string> out;
  const StoreValue* list = settings.find("ExceptionsList");
  if (list == nullptr) return out;
  if (list->kind != StoreValue::Kind::array) return std::unexpected(std::string(kCannotFollow) + "have an ExceptionsList that is not a list");
  for (const auto& [row, entry] : list->members) {
    std::string host = entry.text;
    // Removes the star and keeps the dot; a bare "*" has no dot after it and passes unchanged.
    if (host.starts_with("*.")) host.erase(0, 1);
    bool ok = entry.kind == StoreValue::Kind::text && !host.empty();
    // Wider than the test for a proxy host: the slash admits network ranges and the brackets admit
    // bracketed addresses. A comma or an inner blank still fails.
    for (const char c : host) ok = ok && (host_char(c) || c == '/' || c == '*' || c == '[' || c == ']');
    if (!ok) {
      return std::unexpected(std::string(kCannotFollow) + "have an ExceptionsList entry " + quoted_text(entry.text) +
                             " that this installer cannot follow");
    }
    out.push_back(std::move(host));
  }
  return out;
}

}  // namespace

std::expected<download::SystemProxy, std::string> parse_system_proxy(std::string_view scutil_answer) {
  auto parsed = parse_store_dictionary(scutil_answer);
  if (!parsed) return std::unexpected(std::string(kCannotFollow) + "do not read: " + parsed.error());
  const StoreValue& settings = *parsed;
  // Comes before the explicit proxies, so an enabled auto-configuration is refused even when an
  // HTTPS proxy is set beside it.
  if (enabled(settings, "ProxyAutoConfigEnable")) {
    const std::string url = text_of(settings, "ProxyAutoConfigURLString");
    return std::unexpected(std::string(kCannotFollow) + "use a proxy auto-configuration file (ProxyAutoConfigEnable, " +
                           "ProxyAutoConfigURLString " + (url.empty() ? "missing" : plan::redact_url(url)) +
                           "), which this installer does not evaluate; set an explicit HTTPS proxy for the network "
                           "service, or HTTPS_PROXY for the run");
  }
  if (enabled(settings, "ProxyAutoDiscoveryEnable")) {
    return std::unexpected(std::string(kCannotFollow) + "use automatic proxy discovery (ProxyAutoDiscoveryEnable), "
                           "which this installer does not perform; set an explicit HTTPS proxy for the network "
                           "service, or HTTPS_PROXY for the run");
  }
  download::SystemProxy proxy;
  std::string error;
  proxy.https = proxy_for(settings, "HTTPS", error);
  // Skipped once HTTPS has failed, so that the HTTPS error is the one returned and is not
  // overwritten.
  if (error.empty()) proxy.http = proxy_for(settings, "HTTP", error);
  if (!error.empty()) return std::unexpected(std::move(error));
  // SOCKS is refused only when it stands alone; beside an HTTPS or HTTP proxy it is passed over.
  if (!proxy.https && !proxy.http && enabled(settings, "SOCKSEnable")) {
    return std::unexpected(std::string(kCannotFollow) + "name only a SOCKS proxy (SOCKSEnable), which this installer "
                           "does not use; set an explicit HTTPS proxy for the network service, or HTTPS_PROXY for the run");
  }
  // Read even when no proxy is on, so an entry that cannot be followed refuses the settings in
  // that case too.
  auto excepted = exceptions(settings);
  if (!excepted) return std::unexpected(std::move(excepted).error());
  proxy.exceptions = std::move(*excepted);
  return proxy;
}

download::SystemProxySource system_proxy_source(const os::HostLayout& layout) {
  // Captures the scutil member by value and not the layout, because the callable runs later than
  // this function.
  return [program = layout.scutil]() -> std::expected<download::SystemProxy, std::string> {
    const std::string failed = std::string(kCannotFollow) + "could not be read (scutil --proxy): ";
    auto out = os::process::run_with_timeout("system_proxy_probe", program, {"--proxy"}, std::nullopt, kProbeTimeout);
    if (!out) {
      const auto ms = static_cast<std::uint64_t>(kProbeTimeout.count());
      return std::unexpected(failed + os::process::to_host_step_error(out.error(), ms).message());
    }
    if (!out->succeeded()) return std::unexpected(failed + "exited " + exit_code_text(out->exit_code()) + ": " + lossy_trimmed(out->stderr_bytes));
    // Comes before parsing because the parser's refusals quote the offending line in their text.
    if (const auto bad = base::utf8_error_offset(out->stdout_bytes)) {
      return std::unexpected(failed + "output was not UTF-8: " + base::utf8_error_text(*bad));
    }
    return parse_system_proxy(out->stdout_bytes);
  };
}

}  // namespace halcyra::macos
