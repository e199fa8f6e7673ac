// Tracing and COM at a program's start and end.
#include "testprog/ProgramStart.h"

#include "platform/com/runtime.h"
#include "toolclient/RecordBacklog.h"
#include "trace/CCVeskTrace.h"

namespace testprog {

void EnableProgramTracing(const char* sub_key) {
  gg_trace.Enable_By_RegKey(sub_key, TRACE_FLAG_NO_EFFECT | TRACE_FLAG_SKIP_KEY);
}

void ComApartment::Enter() {
  m_hrEntered = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}

bool ComApartment::Leave() {
  if (!m_hrEntered)
    return false;
  // The records the program could not write for want of room go before it leaves WMI.
  toolclient::WriteKeptRecords();
  if (*m_hrEntered == S_OK || *m_hrEntered == S_FALSE)
    CoUninitialize();
  m_hrEntered.reset();
  return true;
}

}  // namespace testprog
