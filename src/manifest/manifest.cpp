/*
 * Turns manifest text into the typed Manifest record. parse_manifest has the text read into an
 * ordered value plus the set of repeated keys, and ManifestReader then walks that value from the
 * top down, opening an ObjectReader on each object it enters. The JSON pointer of the current
 * value travels down with the walk, so an error can say where it arose, and the first error ends
 * the walk. read_json_value shares the same text reader but stops at the untyped value, which the
 * signature code needs.
 */
#include "manifest/manifest.hpp"

#include "manifest/truth_reader.hpp"

namespace halcyra::manifest {
namespace {

using json::Duplicates;
using json::Json;
using json::ObjectReader;
using json::Read;

// An optional object member (absent or null: nullopt) read by `read(value, pointer)`.
template <class T, class F>
Read<std::optional<T>> optional_object(const ObjectReader& r, std::string_view key, F&& read) {
  const Json* v = TRY(r.member(key));
  // Absent and JSON null both give nullopt. A member given twice has already failed in member().
  if (!v || v->is_null()) return std::nullopt;
  return TRY(read(*v, r.pointer_of(key)));
}

// A map member (absent: empty); each value read by `read(value, pointer)`.
template <class T, class F>
Read<TextMap<T>> map_member(const ObjectReader& r, std::string_view key, F&& read) {
  TextMap<T> out;
  const Json* v = TRY(r.member(key));
  if (!v) return out;
  const std::string pointer = r.pointer_of(key);
  // Null is not taken as absent here, unlike in optional_object: it is no object, so it is refused
  // as a wrong type.
  if (!v->is_object()) return std::unexpected(json::invalid_type(*v, "a map", pointer));
  for (const auto& [name, value] : v->items()) {
    // The entry's name becomes part of the pointer, so an error below "/download_urls" names the
    // target it belongs to.
    T item = TRY(read(value, json::child_pointer(pointer, name)));
    out.insert_or_assign(name, std::move(item));
  }
  return out;
}

// Walks one document. Its methods take a value and that value's pointer, the shape optional_object
// and map_member call, and build their record only from members that read without error. It holds
// nothing but a reference to the duplicates, so it must not outlive the document.
class ManifestReader {
 private:
  template <class M>
  auto bind(M method) const {
    // Wraps a member function as the two-argument callable the helpers expect. The lambda keeps
    // this, so it may be used only while the reader lives; here it is called before the helper
    // returns.
    return [this, method](const Json& v, std::string pointer) { return (this->*method)(v, std::move(pointer)); };
  }

  Read<ObjectReader> open(const Json& v, std::string pointer) const {
    // The duplicates are recorded by full pointer for the whole document, so the same set serves
    // at every depth as long as the pointer passed in is exact.
    return ObjectReader::open(v, dups_, std::move(pointer));
  }

  Read<Artifact> artifact(const Json& v, std::string pointer) const {
    const ObjectReader r = TRY(open(v, std::move(pointer)));
    Artifact a;
    // Only the url is required: an artifact without a digest or signature address still reads, and
    // its fields stay empty for later code to judge.
    a.url = TRY(r.required_text("url"));
    a.sha256 = TRY(r.optional_text("sha256"));
    a.sig_url = TRY(r.optional_text("sig_url"));
    return a;
  }

  Read<TargetArtifacts> target_artifacts(const Json& v, std::string pointer) const {
    const ObjectReader r = TRY(open(v, std::move(pointer)));
    TargetArtifacts t;
    t.agentd = TRY(optional_object<Artifact>(r, "agentd", bind(&ManifestReader::artifact)));
    return t;
  }

  Read<DesktopPlatform> desktop_platform(const Json& v, std::string pointer) const {
    const ObjectReader r = TRY(open(v, std::move(pointer)));
    DesktopPlatform p;
    // A missing url becomes the empty string instead of an error, so an entry that only holds
    // packages can be read. Later code cannot tell an absent url from an empty one.
    p.url = TRY(r.text_or("url", ""));
    p.sha256 = TRY(r.optional_text("sha256"));
    p.sig_url = TRY(r.optional_text("sig_url"));
    p.kind = TRY(r.optional_text("kind"));
    p.app_version = TRY(r.optional_text("app_version"));
    p.default_kind = TRY(r.optional_text("default_kind"));
    // Whether this record is present matters later: select_desktop_platform checks it against the
    // target and digest, and without it falls back on the channel's bundles_agentd flag.
    if (const Json* truth = TRY(r.member("bundled_agentd")); truth && !truth->is_null())
      p.bundled_agentd = TRY(read_bundled_agentd_at(*truth, dups_, r.pointer_of("bundled_agentd")));
    // Nesting is bounded by the reader's depth limit.
    p.packages = TRY(map_member<DesktopPlatform>(r, "packages", bind(&ManifestReader::desktop_platform)));
    return p;
  }

  Read<DesktopChannel> desktop_channel(const Json& v, std::string pointer) const {
    const ObjectReader r = TRY(open(v, std::move(pointer)));
    DesktopChannel c;
    c.version = TRY(r.optional_text("version"));
    c.min_agent_version = TRY(r.optional_text("min_agent_version"));
    c.standalone = TRY(r.bool_or("standalone", false));
    c.bundles_agentd = TRY(r.bool_or("bundles_agentd", false));
    c.artifact_truth_schema = TRY(r.optional_text("artifact_truth_schema"));
    // The keys are kept as written and not checked against the known triples;
    // select_desktop_platform looks a target up by exact key.
    c.platforms = TRY(map_member<DesktopPlatform>(r, "platforms", bind(&ManifestReader::desktop_platform)));
    return c;
  }

  Read<DesktopDownloads> desktop_downloads(const Json& v, std::string pointer) const {
    const ObjectReader r = TRY(open(v, std::move(pointer)));
    DesktopDownloads d;
    const Json* channel = TRY(r.member("desktop", "bastion"));
    // member() has refused a document with both names, so at most one is present, and the pointer
    // takes the name actually used: with only "bastion", errors point to
    // "/desktop_downloads/bastion".
    if (channel && !channel->is_null())
      d.desktop = TRY(desktop_channel(*channel, r.pointer_of(r.object().contains("desktop") ? "desktop" : "bastion")));
    return d;
  }

  Read<InstallerCore> installer_core(const Json& v, std::string pointer) const {
    const ObjectReader r = TRY(open(v, std::move(pointer)));
    InstallerCore c;
    c.url = TRY(r.required_text("url"));
    // The digest is required here, while the other downloads may leave it out.
    c.sha256 = TRY(r.required_text("sha256"));
    c.sig_url = TRY(r.optional_text("sig_url"));
    // The fallback is the default already in the fresh record, so the name is defined in one
    // place, the struct.
    c.entrypoint = TRY(r.text_or("entrypoint", c.entrypoint));
    return c;
  }

  Read<IntegratedPlatform> integrated_platform(const Json& v, std::string pointer) const {
    const ObjectReader r = TRY(open(v, std::move(pointer)));
    IntegratedPlatform p;
    p.bootstrap_url = TRY(r.required_text("bootstrap_url"));
    p.bootstrap_sha256 = TRY(r.optional_text("bootstrap_sha256"));
    p.bootstrap_sig_url = TRY(r.optional_text("bootstrap_sig_url"));
    p.desktop_target = TRY(r.required_text("desktop_target"));
    p.agentd_target = TRY(r.required_text("agentd_target"));
    p.desktop_kind = TRY(r.optional_text("desktop_kind"));
    p.service_scope = TRY(r.optional_text("service_scope"));
    return p;
  }

  Read<IntegratedChannel> integrated_channel(const Json& v, std::string pointer) const {
    const ObjectReader r = TRY(open(v, std::move(pointer)));
    IntegratedChannel c;
    c.version = TRY(r.optional_text("version"));
    c.min_agent_version = TRY(r.optional_text("min_agent_version"));
    c.mode = TRY(r.optional_text("mode"));
    // An absent list leaves installs empty, but null is refused, since it is not an array.
    if (const Json* installs = TRY(r.member("installs"))) {
      const std::string at = r.pointer_of("installs");
      if (!installs->is_array()) return std::unexpected(json::invalid_type(*installs, "a list", at));
      std::size_t i = 0;
      // The index goes into the pointer, so a wrong second item is reported under
      // ".../installs/1". The counter must advance once per item to stay in step.
      for (const Json& item : *installs)
        c.installs.push_back(TRY(json::as_text(item, json::child_pointer(at, std::to_string(i++)))));
    }
    c.downloads_agentd = TRY(r.bool_or("downloads_agentd", false));
    c.bundles_agentd = TRY(r.bool_or("bundles_agentd", false));
    const Json* core = TRY(r.member("installer_core"));
    // The absent case needs its own error because the member is required. A null gets past this
    // test and is refused by open as not being an object.
    if (!core) return std::unexpected(r.missing("installer_core"));
    c.installer_core = TRY(installer_core(*core, r.pointer_of("installer_core")));
    c.platforms = TRY(map_member<IntegratedPlatform>(r, "platforms", bind(&ManifestReader::integrated_platform)));
    return c;
  }

  Read<IntegratedInstallers> integrated_installers(const Json& v, std::string pointer) const {
    const ObjectReader r = TRY(open(v, std::move(pointer)));
    IntegratedInstallers i;
    const Json* channel = TRY(r.member("desktop", "bastion"));
    if (channel && !channel->is_null())
      i.desktop = TRY(integrated_channel(*channel, r.pointer_of(r.object().contains("desktop") ? "desktop" : "bastion")));
    return i;
  }

 public:
  explicit ManifestReader(const Duplicates& duplicates) : dups_(duplicates) {}

  Read<Manifest> manifest(const Json& v) const {
    // The root's pointer is empty, and describe_path words it as the top level. An array or a bare
    // value at the top fails here.
    const ObjectReader r = TRY(open(v, ""));
    Manifest m;
    m.latest_version = TRY(r.optional_text("latest_version"));
    m.download_urls = TRY(map_member<TargetArtifacts>(r, "download_urls", bind(&ManifestReader::target_artifacts)));
    m.desktop_downloads = TRY(optional_object<DesktopDownloads>(r, "desktop_downloads", bind(&ManifestReader::desktop_downloads)));
    m.integrated_installers =
        TRY(optional_object<IntegratedInstallers>(r, "integrated_installers", bind(&ManifestReader::integrated_installers)));
    // Kept as text only. signature_status can use it later without parsing the document again.
    m.signature = TRY(r.optional_text("signature"));
    return m;
  }

 private:
  const Duplicates& dups_;
};

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
  try {
    auto doc = json::read_document(text);
    if (!doc) return std::unexpected(InstallerError::manifest("invalid manifest JSON: " + doc.error().detail));
    // The walk holds pointers into doc, which therefore has to stay alive until it ends. The
    // Manifest owns its strings and does not depend on doc afterwards.
    auto manifest = ManifestReader(doc->duplicates).manifest(doc->root);
    if (!manifest) return std::unexpected(InstallerError::manifest("invalid manifest JSON: " + manifest.error().detail));
    return std::move(*manifest);
  } catch (const std::exception& e) {
    // Exceptions, such as a failed allocation, are given the same form as the reader's own errors,
    // so callers handle one kind of failure.
    return std::unexpected(InstallerError::manifest(std::string("invalid manifest JSON: ") + e.what()));
  }
}

json::Read<nlohmann::ordered_json> read_json_value(std::string_view text) {
  try {
    auto doc = TRY(json::read_document(text));
    // Two "signature" members would leave it open which one was checked and which one was cut.
    if (doc.duplicates.contains("/signature"))
      return std::unexpected(json::ReadError{"duplicate field `signature` at the top level"});
    // Moved explicitly because a member of a local is not moved by a plain return; the whole tree
    // would be copied.
    return std::move(doc.root);
  } catch (const std::exception& e) {
    return std::unexpected(json::ReadError{e.what()});
  }
}

// The result points into the manifest, so it is valid only while that object lives unchanged. Null
// means that either the outer object or the channel in it was absent.
const DesktopChannel* desktop_channel(const Manifest& manifest) {
  if (!manifest.desktop_downloads || !manifest.desktop_downloads->desktop) return nullptr;
  return &*manifest.desktop_downloads->desktop;
}

const IntegratedChannel* integrated_channel(const Manifest& manifest) {
  if (!manifest.integrated_installers || !manifest.integrated_installers->desktop) return nullptr;
  return &*manifest.integrated_installers->desktop;
}

}  // namespace halcyra::manifest
