// The other process of the event log tests: "report SOURCE COUNT TAG" reports COUNT
// information events (ids 1 to COUNT, the insertion string TAG) through one source handle.
#include <string>

#include "platform/eventlog.h"

int main(int argc, char** argv) {
  if (argc != 5 || std::string(argv[1]) != "report")
    return 99;
  HANDLE source = RegisterEventSourceA(nullptr, argv[2]);
  if (source == nullptr)
    return 1;
  int count = std::stoi(argv[3]);
  LPCSTR strings[] = {argv[4]};
  for (int i = 1; i <= count; ++i) {
    if (!ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, static_cast<DWORD>(i), nullptr, 1, 0,
                      strings, nullptr)) {
      return 2;
    }
  }
  DeregisterEventSource(source);
  return 0;
}
