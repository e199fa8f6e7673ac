// What every dialog test program does first and last: tracing switched on from its registry
// sub-key (the flags 0x24 every test program passes), and COM joined multithreaded for the
// program's life, left again only when it was joined.
#pragma once

#include <optional>

#include "platform/types.h"

namespace testprog {

// CCVeskTrace::Enable_By_RegKey(sub_key, 0x24); the result is not used.
void EnableProgramTracing(const char* sub_key);

class ComApartment {
 public:
  ComApartment() = default;
  ~ComApartment() { Leave(); }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

  // CoInitializeEx, multithreaded.
  void Enter();
  // Writes the records kept for want of room (waiting for room), then CoUninitialize when
  // Enter answered S_OK or S_FALSE; true when Enter had been called.
  bool Leave();

 private:
  std::optional<HRESULT> m_hrEntered;
};

}  // namespace testprog
