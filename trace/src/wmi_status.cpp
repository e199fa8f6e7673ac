// The WMI status codes with their constant names and description texts: the rows of the table
// that platform/wmi/status.h makes its constants of.
#include "wmi_status.h"

namespace vesktrace {

const WmiStatus kWmiStatusTable[] = {
#define WENDREL_WBEM_STATUS(name, value, text) {value, #name, text},
#include "platform/wmi/status_table.inc"
#undef WENDREL_WBEM_STATUS
    {0, nullptr, nullptr},
};

const std::size_t kWmiStatusRows = sizeof kWmiStatusTable / sizeof kWmiStatusTable[0] - 1;

const WmiStatus* FindWmiStatus(DWORD code) {
  if (code == 0)
    return nullptr;
  for (const WmiStatus* row = kWmiStatusTable; row->code != 0; ++row) {
    if (row->code == code)
      return row;
  }
  return nullptr;
}

}  // namespace vesktrace
