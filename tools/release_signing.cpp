/*
 * Makes Ed25519 signatures from a seed and splices one into a manifest's text. Seed text becomes
 * an OpenSSL key, and copies of a SigningKey share that key. sign_manifest works on the text
 * itself, not on a reserialised value, because the signature covers exact bytes; it cuts any old
 * member, signs what is left, inserts the new member, then cuts and verifies the result before
 * returning it. Bad input and file errors come back as a Result, while a failure inside OpenSSL's
 * signing call throws. The file helpers hold whole contents in memory, so input and output may be
 * the same path.
 */
#include "release_signing.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/hex.hpp"
#include "base/text.hpp"
#include "manifest/manifest.hpp"
#include "manifest/signature.hpp"
#include "os/sys/syscalls.hpp"
#include "os/sys/unique_fd.hpp"

namespace halcyra::tools {
namespace {

constexpr std::string_view kSpkiHeaderHex = "302a300506032b6570032100";

Result<std::string> refuse(std::string message) {
  return std::unexpected(InstallerError::invalid_argument(std::move(message)));
}

// The four characters JSON allows between tokens; isspace would also accept vertical tab and form
// feed.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Leading blanks of the line that holds `pos`.
std::string_view indentation_at(std::string_view text, std::size_t pos) {
  const std::size_t line = text.rfind('\n', pos);
  const std::size_t start = line == std::string_view::npos ? 0 : line + 1;
  std::size_t end = start;
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
  return text.substr(start, end - start);
}

}  // namespace

// Shared by every copy of a SigningKey and freed with the last one. EVP_PKEY_free accepts null, so
// a Key whose load failed is destroyed without a special case.
struct SigningKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

Result<SigningKey> SigningKey::from_seed_hex(std::string_view seed_hex) {
  // Trimming lets a seed file end with a newline.
  auto seed = base::hex_decode(base::trim_unicode_space(seed_hex));
  if (!seed) return std::unexpected(InstallerError::invalid_argument("bad seed hex: " + base::describe(seed.error())));
  if (seed->size() != 32) return std::unexpected(InstallerError::invalid_argument("an Ed25519 seed is 32 bytes"));
  auto key = std::make_shared<Key>();
  key->pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(seed->data()), seed->size());
  if (!key->pkey) {
    // OpenSSL's error queue belongs to the thread; an entry left here could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    return std::unexpected(InstallerError::invalid_argument("cannot load the Ed25519 seed"));
  }
  return SigningKey(std::move(key));
}

Result<SigningKey> SigningKey::from_seed_file(const std::string& path) {
  const std::string text = TRY(read_whole_file(path));
  return from_seed_hex(text);
}

std::array<std::byte, 64> SigningKey::sign(std::span<const std::byte> message) const {
  std::array<std::byte, 64> signature{};
  std::size_t length = signature.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // An empty span may have a null data pointer, so an empty message points at this byte instead;
  // its length stays 0 and the byte is not read.
  static const unsigned char kEmpty = 0;
  const auto* msg = message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  // The digest is null because Ed25519 does its own hashing, and the message goes in with one call
  // since OpenSSL offers no piecewise signing for it. `length` enters as the buffer's size and
  // returns as the bytes written.
  const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
                  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length, msg,
                                 message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || length != signature.size()) throw std::runtime_error("Ed25519 signing failed");
  return signature;
}

std::string SigningKey::public_key_raw_hex() const {
  std::array<std::byte, 32> raw{};
  std::size_t length = raw.size();
  EVP_PKEY_get_raw_public_key(key_->pkey, reinterpret_cast<unsigned char*>(raw.data()), &length);
  return base::hex_encode(raw);
}

std::string SigningKey::public_key_spki_hex() const {
  // 24 header digits and 64 key digits give the 88.
  return std::string(kSpkiHeaderHex) + public_key_raw_hex();
}

Result<std::string> sign_manifest(std::string_view text, const SigningKey& key) {
  auto value = manifest::read_json_value(text);
  if (!value) return refuse("the manifest is not JSON: " + value.error().detail);
  if (!value->is_object()) return refuse("the manifest is not a JSON object");

  std::string unsigned_text(text);
  if (value->contains("signature")) {
    // Re-signing: the old member must cut out leaving a valid document (not so between two members).
    unsigned_text = manifest::signed_bytes(text);
    auto rest = manifest::read_json_value(unsigned_text);
    if (!rest || !rest->is_object() || rest->contains("signature"))
      return refuse("the manifest's signature member cannot be cut out leaving a valid document; "
                    "remove it before signing");
  }

  // The text has parsed as an object, so its last '}' closes the top level and `last` stops right
  // after the final member, or after '{'. For {"a":1 } close is 7 and last is 6.
  const std::size_t close = unsigned_text.rfind('}');
  std::size_t last = close;
  while (last > 0 && is_json_space(unsigned_text[last - 1])) --last;
  // A member's value cannot end in '{', so this character alone tells an empty object.
  const bool empty_object = unsigned_text[last - 1] == '{';

  const std::string signature = base::hex_encode(key.sign(unsigned_text));
  // The first line end sets the style: without one, {"a":1} becomes {"a":1,"signature":"..."};
  // otherwise the member gets its own line.
  const std::size_t newline = unsigned_text.find('\n');
  std::string member;
  if (newline == std::string::npos) {
    member = "\"signature\":\"" + signature + "\"";
  } else {
    const bool crlf = newline > 0 && unsigned_text[newline - 1] == '\r';
    // The member goes where the last member's line is; in an empty object, one level in.
    std::string indent(indentation_at(unsigned_text, last - 1));
    if (empty_object) indent += "  ";
    member = std::string(crlf ? "\r\n" : "\n") + indent + "\"signature\": \"" + signature + "\"";
  }
  std::string out = unsigned_text.substr(0, last);
  // Between '{' and the member only the object's own white space may stand; the cut keeps it.
  out += empty_object ? member.substr(member.find('"')) : "," + member;
  out += unsigned_text.substr(last);

  // A nested member named "signature" passes the top-level test above and is caught here.
  if (manifest::signed_bytes(out) != unsigned_text)
    return refuse("the text \"signature\" occurs in the manifest before its signature member; a verifier "
                  "would cut the wrong bytes");
  if (auto verified = manifest::verify_manifest_signature(out, key.public_key_spki_hex()); !verified)
    return std::unexpected(verified.error());
  return out;
}

Result<std::string> read_whole_file(const std::string& path) {
  os::sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(InstallerError::io(path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(InstallerError::io(path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<void> replace_file(const std::string& path, std::string_view bytes) {
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  // O_EXCL makes an existing temporary an error, and the guard is not yet set up then, so a file
  // this call did not create is not unlinked.
  os::sys::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return std::unexpected(InstallerError::io(temp, errno));
  struct Remove {
    const std::string& name;
    bool armed = true;
    ~Remove() { if (armed) ::unlink(name.c_str()); }
  } guard{temp};
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(InstallerError::io(temp, errno));
    done += static_cast<std::size_t>(n);
  }
  // Contents must reach the disk before the rename, or a crash could leave the final name on
  // incomplete data.
  if (auto synced = os::sys::full_sync(fd.get()); !synced) return std::unexpected(InstallerError::io(temp, synced.error()));
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(InstallerError::io(path, errno));
  guard.armed = false;
  return {};
}

}  // namespace halcyra::tools
