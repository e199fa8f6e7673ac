// How the environment rules of a tool, and the queries of one rule, are combined: in document
// order, each entry with its own LogicalOp.
#pragma once

#include <vector>

#include "handlers/QueryText.h"
#include "handlers/XmlDom.h"

namespace handlers::detail {

// "AND" is evaluated only while the value so far is true, "OR" only while it is false, and any
// other operator (or none) always ORs. The value starts false, so an "AND" that comes first is
// skipped as any "AND" after a false value is.
template <class Evaluate>
bool FoldLogical(const std::vector<ComPtr<IXMLDOMNode>>& entries, Evaluate evaluate) {
  bool value = false;
  for (const ComPtr<IXMLDOMNode>& entry : entries) {
    const std::string op = UpperAscii(GetAttributeText(entry.Get(), "LogicalOp"));
    if (op == "AND") {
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
