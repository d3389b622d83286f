/*
 * Prints a finished Plan as JSON for tools or as text for people, without changing it. Both forms
 * pass step URLs through redact_url first. They differ on paths that are not UTF-8: the JSON side
 * threads one PathCheck through its helpers and rejects the whole document at the end, while the
 * text side prints a lossy form of the staging path. The text form also splits its result so that
 * warnings can go to another stream.
 */
#include "plan/render.hpp"

#include "base/utf8.hpp"
#include "plan/json_support.hpp"
#include "plan/url_redaction.hpp"

namespace halcyra::plan {
namespace {

using detail::OrderedJson;

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";
constexpr std::string_view kEmDash = " \xE2\x80\x94 ";  // " — "

// Paths are host bytes; a document can only carry them when they are UTF-8.
struct PathCheck {
  // Stays false once one path fails, so a single test after the whole document is built covers
  // every path passed through the checker.
  bool ok = true;
  // Returns its argument unchanged, which lets a check wrap a value in the middle of an
  // assignment.
  const std::string& operator()(const std::string& path) {
    if (!base::is_utf8(path)) ok = false;
    return path;
  }
};

// Unset optionals and an empty verify list are left out instead of written as null. Host paths
// belong in dest, where the checker sees them.
OrderedJson step_json(const PlanStep& s, PathCheck& path) {
  OrderedJson o = OrderedJson::object();
  o["id"] = s.id;
  o["action"] = to_text(s.action);
  if (s.component) o["component"] = *s.component;
  o["detail"] = s.detail;
  if (s.url) o["url"] = redact_url(*s.url);
  if (s.sha256) o["sha256"] = *s.sha256;
  if (s.sig_url) o["sig_url"] = redact_url(*s.sig_url);
  if (!s.verify.empty()) o["verify"] = s.verify;
  if (s.dest) o["dest"] = path(*s.dest);
  o["mutates_host"] = s.mutates_host;
  o["executed"] = s.executed;
  return o;
}

OrderedJson steps_json(const std::vector<PlanStep>& steps, PathCheck& path) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : steps) a.push_back(step_json(s, path));
  return a;
}

OrderedJson plan_json(const Plan& plan, PathCheck& path) {
  OrderedJson doc = OrderedJson::object();
  doc["installer"] = plan.installer;
  doc["installer_version"] = plan.installer_version;
  doc["mode"] = to_text(plan.mode);
  doc["dry_run"] = plan.dry_run;

  // Finish with this reference before adding the next member to doc. An object that keeps
  // insertion order may move its members as it grows, which would leave m dangling. The sections
  // below follow the same pattern.
  OrderedJson& m = doc["manifest"];
  m["source"] = plan.manifest.source;
  // An unknown version is written as null, so this key is present in every document, unlike the
  // optional members elsewhere. Wrapping both arms gives the conditional one type.
  m["version"] = plan.manifest.version ? OrderedJson(*plan.manifest.version) : OrderedJson(nullptr);
  m["signature_status"] = manifest::to_string(plan.manifest.signature_status);
  m["signature_verified"] = plan.manifest.signature_verified;
  m["pinned_key"] = plan.manifest.pinned_key;

  const PlatformSummary& pf = plan.platform;
  OrderedJson& p = doc["platform"];
  p["host_os"] = pf.host_os;
  p["host_arch"] = pf.host_arch;
  p["installer_target"] = pf.installer_target;
  p["agentd_target"] = pf.agentd_target;
  p["desktop_target"] = pf.desktop_target;
  if (pf.desktop_kind) p["desktop_kind"] = *pf.desktop_kind;
  p["service_scope"] = pf.service_scope;
  if (pf.service) {
    OrderedJson& s = p["service"];
    s["manager"] = pf.service->manager;
    s["scope"] = pf.service->scope;
    s["label"] = pf.service->label;
    s["manifest_path"] = path(pf.service->manifest_path);
  }

  const ManagedPaths& mp = plan.managed_paths;
  OrderedJson& paths = doc["managed_paths"];
  paths["agentd_bin"] = path(mp.agentd_bin);
  paths["desktop_app"] = path(mp.desktop_app);
  paths["installed_via_manifest"] = path(mp.installed_via_manifest);
  paths["agentd_path_pointer"] = path(mp.agentd_path_pointer);
  if (mp.service_manifest) paths["service_manifest"] = path(*mp.service_manifest);

  doc["staging_dir"] = path(plan.staging_dir);

  if (const auto& e = plan.existing) {
    OrderedJson& x = doc["existing"];
    x["source"] = e->source;
    x["format_version"] = e->format_version;
    if (e->agentd_version) x["agentd_version"] = *e->agentd_version;
    x["desktop_installed"] = e->desktop_installed;
    x["service_state"] = to_text(e->service_state);
    x["agentd_disposition"] = to_text(e->agentd_disposition);
    if (e->version_relation) x["version_relation"] = to_text(*e->version_relation);
    x["rollback_planned"] = e->rollback_planned;
  }
  doc["steps"] = steps_json(plan.steps, path);
  // Rollback and warnings are omitted when empty, so readers must accept a missing key as "none".
  if (!plan.rollback.empty()) doc["rollback"] = steps_json(plan.rollback, path);
  if (const auto& preview = plan.installed_via_preview) {
    // installed_via_to_json does not take the checker, so the entry paths are run through it here
    // just for its effect on ok. Without this loop a bad path would surface later as a serializer
    // error instead of the fixed message.
    for (const auto& entry : preview->entries) path(entry.path);
    doc["installed_via_preview"] = detail::installed_via_to_json(*preview);
  }
  if (!plan.warnings.empty()) doc["warnings"] = plan.warnings;
  return doc;
}

// Pads to two columns: 7 becomes " 7" and 12 stays "12". Longer ids are printed in full.
void right_aligned_id(std::string& out, std::uint32_t id) {
  const std::string digits = std::to_string(id);
  if (digits.size() < 2) out += ' ';
  out += digits;
}

}  // namespace

std::expected<std::string, RenderFault> render_plan_json(const Plan& plan) {
  PathCheck path;
  try {
    OrderedJson doc = plan_json(plan, path);
    // Must come before dump, which throws on invalid UTF-8; testing first gives callers the fixed
    // path message. The catch below turns the library's own errors into a fault, so they do not
    // leave this function as exceptions.
    if (!path.ok) return std::unexpected(RenderFault{std::string(kInvalidPath)});
    std::string text = doc.dump(2);
    text += '\n';
    return text;
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(RenderFault{detail::json_error_text(error)});
  }
}

PlanText render_plan_text(const Plan& plan) {
  PlanText t;
  std::string& o = t.out;
  o.reserve(2048);
  // Ends the current line, including one already begun with direct appends to o, as the step loop
  // does.
  const auto line = [&o](std::initializer_list<std::string_view> parts) {
    for (auto p : parts) o += p;
    o += '\n';
  };
  const auto b = [](bool v) { return v ? std::string_view("true") : std::string_view("false"); };

  line({plan.installer, " ", to_text(plan.mode), " plan (", plan.dry_run ? "dry-run" : "execute", ") for ",
        plan.platform.installer_target, " [", plan.manifest.source, "]"});
  line({"  manifest signature: ", manifest::to_string(plan.manifest.signature_status), " (verified=",
        b(plan.manifest.signature_verified), ", pinned_key=", b(plan.manifest.pinned_key), ")"});
  line({"  staging dir: ", base::lossy_utf8(plan.staging_dir)});
  if (const auto& e = plan.existing) {
    line({"  existing install: ", e->source, " (v", std::to_string(e->format_version), ") agentd=",
          e->agentd_version ? std::string_view(*e->agentd_version) : "unknown",
          " desktop_installed=", b(e->desktop_installed), " service=", to_text(e->service_state), " -> ",
          to_text(e->agentd_disposition), e->rollback_planned ? " (rollback planned)" : ""});
  }
  for (const auto& s : plan.steps) {
    o += "  ";
    right_aligned_id(o, s.id);
    // Both markers are three characters wide, so action names line up with or without the star.
    // Step 7 of a fresh install begins "   7. *install_agentd [agentd]".
    o += s.mutates_host ? ". *" : ".  ";
    o += to_text(s.action);
    if (s.component) {
      o += " [";
      o += *s.component;
      o += ']';
    }
    line({kEmDash, s.detail});
    if (s.url) line({"        url: ", redact_url(*s.url)});
  }
  if (!plan.rollback.empty()) {
    line({"  rollback plan (runs only if Desktop fails after agentd upgrade; not executed):"});
    // The "R" prefix keeps these ids apart from the main steps, which also start at 1. The star is
    // printed for every rollback step without looking at mutates_host.
    for (const auto& s : plan.rollback) {
      o += "  R";
      right_aligned_id(o, s.id);
      line({". *", to_text(s.action), kEmDash, s.detail});
    }
  }
  if (const auto& preview = plan.installed_via_preview) {
    line({"  installed-via preview: format_version ", std::to_string(preview->format_version), " install_mode ",
          preview->install_mode ? std::string_view(*preview->install_mode) : "-", " (",
          std::to_string(preview->entries.size()), " entries)"});
  }
  for (const auto& w : plan.warnings) {
    t.err += "  warning: ";
    t.err += w;
    t.err += '\n';
  }
  // The legend follows dry_run alone, not the executed flags, so a plan rendered as "execute"
  // should already have been carried out.
  t.closing = plan.dry_run ? "  (* = would mutate host; nothing was executed)\n"
                           : "  (* = mutated host; every executed step was journaled by the package transaction)\n";
  return t;
}

}  // namespace halcyra::plan
