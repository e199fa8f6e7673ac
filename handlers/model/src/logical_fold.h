// How the environment rules of a tool, and the queries of one rule, are combined: in document
// order, each entry with its own LogicalOp.
#pragma once

#include <vector>

#include "handlers/QueryText.h"
#include "handlers/XmlDom.h"
#include "trace/CCVeskTrace.h"

namespace handlers::detail {

// "AND" is evaluated only while the value so far is true, "OR" only while it is false, and any
// other operator (or none) always ORs. The first entry has nothing to its left, so whatever its
// operator says, it sets the value: a leading "AND" would otherwise never be evaluated and fix
// the answer to false.
template <class Evaluate>
bool FoldLogical(const std::vector<ComPtr<IXMLDOMNode>>& entries, const char* function,
                 Evaluate evaluate) {
  bool value = false;
  bool first = true;
  for (const ComPtr<IXMLDOMNode>& entry : entries) {
    const std::string op = UpperAscii(GetAttributeText(entry.Get(), "LogicalOp"));
    if (first) {
      first = false;
      if (op == "AND") {
        gg_trace.Trace(2, function, "Internal", "LogicalOp of the first entry ignored: ", "%s",
                       op.c_str());
      }
      value = evaluate(entry.Get());
    } else if (op == "AND") {
      if (value)
        value = evaluate(entry.Get());
    } else if (op == "OR") {
      if (!value)
        value = evaluate(entry.Get());
    } else {
      const bool entry_value = evaluate(entry.Get());
      value = value || entry_value;
    }
  }
  return value;
}

}  // namespace handlers::detail
