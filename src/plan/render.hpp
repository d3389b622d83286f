// The two printed forms of a plan: the JSON document that tools read (member order and omission
// rules fixed) and the text form for people.
#pragma once

#include <expected>
#include <string>

#include "plan/plan.hpp"

namespace halcyra::plan {

// Why the plan document cannot be written: text that is not UTF-8. The caller prints the detail
// after "failed to serialize plan: ".
struct RenderFault {
  std::string detail;
};

// The JSON document, two-space indent, followed by one newline. Fails only for a path that is not
// UTF-8: "path contains invalid UTF-8 characters".
std::expected<std::string, RenderFault> render_plan_json(const Plan& plan);

// The text form: `out` and then `closing` (the legend line) for standard output, `err` (the
// "  warning: " lines) for standard error. Printed in that order (out, err, closing), a terminal
// that shows both streams sees the warnings just before the legend.
struct PlanText {
  std::string out;
  std::string err;
  std::string closing;
};
PlanText render_plan_text(const Plan& plan);

}  // namespace halcyra::plan
