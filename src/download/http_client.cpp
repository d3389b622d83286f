#include "download/http_client.hpp"

#define CURL_DISABLE_DEPRECATION 1
#include "download/ca_bundle.hpp"
#include "download/curl_library.hpp"

#include <utility>
#include <vector>

#include "os/fs/private_leaf.hpp"

namespace halcyra::download {
namespace {

// Fewer, larger callbacks: the body is streamed to disk, so a bigger receive buffer means fewer
// write calls for a large artifact.
constexpr long kReceiveBufferBytes = 512 * 1024;

struct Transfer {
  const curl::Api* api = nullptr;
  CURL* handle = nullptr;
  const BodySink* sink = nullptr;
  long refused_status = 0;
  std::optional<InstallerError> fatal;
};

long response_code(const curl::Api& api, CURL* handle) {
  long code = 0;
  if (api.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
  return code;
}

bool is_success(long code) { return code >= 200 && code <= 299; }

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char ch = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (ch != prefix[i]) return false;
  }
  return true;
}

constexpr std::string_view kCaFileName = "web-roots.pem";

// Returning anything but `size` makes the library stop the transfer with a write error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // Only the final response's body reaches this callback (redirect bodies are skipped), so its
  // status is known here. An error page must never reach the sink.
  if (long code = response_code(*t.api, t.handle); !is_success(code)) {
    t.refused_status = code;
    return 0;
  }
  if (bytes == 0) return 0;
  if (auto written = (*t.sink)(std::string_view(data, bytes)); !written) {
    t.fatal = std::move(written).error();
    return 0;
  }
  return bytes;
}

constexpr std::pair<long, const char*> kReasons[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
    {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"},
    {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
    {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
    {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
    {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
    {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
    {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
    {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"},
    {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
    {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
    {510, "Not Extended"}, {511, "Network Authentication Required"},
};

}  // namespace

struct HttpClient::Impl {
  const curl::Api* api = nullptr;
  CURL* handle = nullptr;
  curl_blob roots{};
  std::string ca_file;  // the roots as a file, for a library that takes no blob
  char error[CURL_ERROR_SIZE] = {};

  ~Impl() {
    if (handle != nullptr) api->easy_cleanup(handle);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

namespace {

using Setting = std::pair<const char*, CURLcode>;

// Hands the roots over: in memory where the library takes a blob, otherwise as a root-private
// file of the run. The system's CA file and directory are cleared either way, whatever the
// library was built with or the environment says, for the origin and for an HTTPS proxy alike.
// Where the roots live while the client does: the blob's header and the file's path.
struct TrustStore {
  curl_blob& blob;
  std::string& file;
};

Result<std::vector<Setting>> trust_settings(const curl::Api& c, CURL* h, TrustStore store, const HttpTrust& trust) {
  const std::string_view roots = trust.roots.value_or(builtin_ca_bundle());
  auto none = static_cast<char*>(nullptr);
  std::vector<Setting> out = {
      {"CAPATH", c.easy_setopt(h, CURLOPT_CAPATH, none)},
      {"PROXY_CAPATH", c.easy_setopt(h, CURLOPT_PROXY_CAPATH, none)},
  };
  if (c.takes_ca_blob && !trust.force_ca_file) {
    store.blob.data = const_cast<char*>(roots.data());
    store.blob.len = roots.size();
    store.blob.flags = CURL_BLOB_NOCOPY;  // the roots outlive the client (read-only data)
    out.push_back({"CAINFO", c.easy_setopt(h, CURLOPT_CAINFO, none)});
    out.push_back({"PROXY_CAINFO", c.easy_setopt(h, CURLOPT_PROXY_CAINFO, none)});
    out.push_back({"CAINFO_BLOB", c.easy_setopt(h, CURLOPT_CAINFO_BLOB, &store.blob)});
    out.push_back({"PROXY_CAINFO_BLOB", c.easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &store.blob)});
    return out;
  }
  if (trust.ca_file_dir == nullptr) {
    return std::unexpected(curl::client_error("libcurl cannot take the built-in CA bundle from memory and no private "
                                              "directory was given for it"));
  }
  if (auto written = os::fs::private_leaf_write(*trust.ca_file_dir, kCaFileName, roots,
                                                      os::fs::LeafMode::data);
      !written) {
    return std::unexpected(curl::client_error("writing the built-in CA bundle failed: " + written.error().message()));
  }
  store.file = trust.ca_file_dir->leaf_path(kCaFileName);
  out.push_back({"CAINFO", c.easy_setopt(h, CURLOPT_CAINFO, store.file.c_str())});
  out.push_back({"PROXY_CAINFO", c.easy_setopt(h, CURLOPT_PROXY_CAINFO, store.file.c_str())});
  return out;
}

}  // namespace

Result<HttpClient> build_http_client(const HttpTrust& trust) {
  auto impl = std::make_unique<HttpClient::Impl>();
  impl->api = TRY(curl::api());
  impl->handle = impl->api->easy_init();
  if (impl->handle == nullptr) return std::unexpected(curl::client_error("libcurl could not create a handle"));

  const curl::Api& c = *impl->api;
  CURL* h = impl->handle;
  const std::string agent(kUserAgent);
  const long timeout_ms =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout).count());
  const long web = CURLPROTO_HTTP | CURLPROTO_HTTPS;
  // Each setting with the name used in the error when the library refuses it.
  std::vector<Setting> settings = {
      {"NOSIGNAL", c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L)},
      {"ERRORBUFFER", c.easy_setopt(h, CURLOPT_ERRORBUFFER, impl->error)},
      {"USERAGENT", c.easy_setopt(h, CURLOPT_USERAGENT, agent.c_str())},
      {"TIMEOUT_MS", c.easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms)},
      {"FOLLOWLOCATION", c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L)},
      {"MAXREDIRS", c.easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects)},
      {"PROTOCOLS", c.easy_setopt(h, CURLOPT_PROTOCOLS, web)},
      {"REDIR_PROTOCOLS", c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, web)},
      {"HTTP_VERSION", c.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))},
      {"BUFFERSIZE", c.easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes)},
      {"SSL_VERIFYPEER", c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L)},
      {"SSL_VERIFYHOST", c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L)},
      {"PROXY_SSL_VERIFYPEER", c.easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L)},
      {"PROXY_SSL_VERIFYHOST", c.easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L)},
      {"WRITEFUNCTION", c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body)},
  };
  const auto trusted = TRY(trust_settings(c, h, TrustStore{impl->roots, impl->ca_file}, trust));
  settings.insert(settings.end(), trusted.begin(), trusted.end());
  for (const auto& [name, rc] : settings) {
    if (rc != CURLE_OK) {
      return std::unexpected(curl::client_error(std::string("libcurl refused CURLOPT_") + name + ": " + c.easy_strerror(rc)));
    }
  }
  return HttpClient(std::move(impl));
}

std::expected<void, FetchFailure> HttpClient::get(std::string_view url, const BodySink& sink) {
  const curl::Api& c = *impl_->api;
  CURL* h = impl_->handle;
  Transfer transfer{&c, h, &sink, 0, std::nullopt};
  const std::string target(url);
  impl_->error[0] = '\0';
  c.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // A download that starts on https stays on https: a redirect to plain http would send the
  // request (and any credentials in it) in the clear.
  const bool secure = starts_with_ascii_nocase(target, "https://");
  CURLcode rc = c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, secure ? long{CURLPROTO_HTTPS} : long{CURLPROTO_HTTP | CURLPROTO_HTTPS});
  if (rc == CURLE_OK) rc = c.easy_setopt(h, CURLOPT_URL, target.c_str());
  if (rc == CURLE_OK) rc = c.easy_perform(h);
  c.easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));

  if (transfer.fatal) return std::unexpected(FetchFailure{{}, std::move(transfer.fatal)});
  if (transfer.refused_status != 0) {
    return std::unexpected(FetchFailure{http_status_text(transfer.refused_status), std::nullopt});
  }
  if (rc != CURLE_OK) {
    std::string text = impl_->error[0] != '\0' ? std::string(impl_->error) : c.easy_strerror(rc);
    if (secure && rc == CURLE_UNSUPPORTED_PROTOCOL) text = "refused a redirect away from https (" + text + ")";
    return std::unexpected(FetchFailure{redact_urls_in(text), std::nullopt});
  }
  // A non-2xx response without a body never reached the callback.
  if (long code = response_code(c, h); !is_success(code)) {
    return std::unexpected(FetchFailure{http_status_text(code), std::nullopt});
  }
  return {};
}

Result<std::string> fetch(HttpClient& client, std::string_view url) {
  std::string body;
  auto got = client.get(url, [&body](std::string_view chunk) -> Result<> {
    body.append(chunk);
    return {};
  });
  if (!got) {
    FetchFailure failure = std::move(got).error();
    if (failure.fatal) return std::unexpected(std::move(*failure.fatal));
    return std::unexpected(InstallerError::download(redact_url(url), std::move(failure.text), 1));
  }
  return body;
}

std::string http_status_text(long code) {
  for (const auto& [known, reason] : kReasons) {
    if (known == code) return "HTTP " + std::to_string(code) + " " + reason;
  }
  return "HTTP " + std::to_string(code);
}

}  // namespace halcyra::download
