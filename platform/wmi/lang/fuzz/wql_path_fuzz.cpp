// WQL queries and object paths as clients send them: the first byte picks which. A parsed
// path written in its canonical form must read back as the same path, and a condition written
// as text must read back as a query.
#include <cstdlib>
#include <string>

#include "fuzz_target.h"
#include "platform/wmi/lang/object_path.h"
#include "platform/wmi/lang/wql.h"

namespace {

namespace lang = platform::wmi::lang;

void CheckPath(const platform::wmi::ObjectPath& path) {
  if (path.className.empty())
    return;
  const std::string text = platform::wmi::FormatRelPath(path);
  platform::wmi::ObjectPath again;
  if (!lang::ParseObjectPath(text, again) || !lang::PathsEqual(again, path))
    std::abort();
}

void CheckQuery(const lang::Query& query) {
  if (const auto* select = std::get_if<lang::SelectQuery>(&query)) {
    if (select->where) {
      lang::Query again;
      const std::string text =
          "SELECT * FROM " + select->className + " WHERE " + lang::ConditionToText(*select->where);
      // The text brackets every AND and OR: a long chain of them nests deeper than a client
      // may, which is the one refusal the text may meet.
      lang::ParseError error;
      if (!lang::ParseQuery(text, again, &error) && error.reason != "parentheses nested too deeply")
        std::abort();
    }
  } else {
    CheckPath(std::get<lang::AssociationQuery>(query).source);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wendrel::fuzz::Input input(data, size);
  const bool is_path = (input.Byte() & 1) != 0;
  const std::string text = input.RestText();
  lang::ParseError error;
  if (is_path) {
    platform::wmi::ObjectPath path;
    if (lang::ParseObjectPath(text, path, &error))
      CheckPath(path);
  } else {
    lang::Query query;
    if (lang::ParseQuery(text, query, &error))
      CheckQuery(query);
  }
  return 0;
}
