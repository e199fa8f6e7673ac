// XPath 1.0 selection through pugixml.
#include "select.h"

namespace platform::xml {

// Compiles an XPath expression, evaluates it from the context and filters the sorted result.
// Exceptions from pugixml become E_FAIL, and `nodes` is cleared first, so a failure leaves it
// empty.
HRESULT EvaluateXPath(const Tree& tree, const NodeRef& context, const std::string& expression,
                      std::vector<NodeRef>* nodes) {
  nodes->clear();
  pugi::xpath_node_set result;
  try {
    pugi::xpath_query query(expression.c_str());
    if (!query || query.return_type() != pugi::xpath_type_node_set)
      return E_FAIL;
    // The owning element goes along because a pugixml attribute has no link back to it.
    pugi::xpath_node start = context.IsAttribute() ? pugi::xpath_node(context.attr, context.node)
                                                   : pugi::xpath_node(context.node);
    result = query.evaluate_node_set(start);
  } catch (const pugi::xpath_exception&) {
    return E_FAIL;
  }
  result.sort();
  // The detached area shares the pugixml document, so absolute paths reach into it.
  const bool other_parts = tree.HasDetached();
  const pugi::xml_node home = other_parts ? tree.Home(context) : pugi::xml_node();
  nodes->reserve(result.size());
  for (const pugi::xpath_node& found : result) {
    NodeRef ref =
        found.attribute() ? NodeRef{found.parent(), found.attribute()} : NodeRef{found.node(), {}};
    if (!ref.IsAttribute() && tree.IsHidden(ref.node))
      continue;
    if (other_parts && tree.Home(ref) != home)
      continue;
    nodes->push_back(ref);
  }
  return S_OK;
}

}  // namespace platform::xml
