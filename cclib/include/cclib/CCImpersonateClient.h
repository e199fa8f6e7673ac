// Lets a COM server method act under the identity of the client that called it, for the span
// of one call: impersonate at the start, revert (or destroy the object) before returning.
// Impersonation belongs to the calling thread.
#pragma once

#include "platform/types.h"

class CCImpersonateClient {
 public:
  CCImpersonateClient();
  // Reverts when this object still impersonates.
  ~CCImpersonateClient();
  CCImpersonateClient(const CCImpersonateClient&) = delete;
  CCImpersonateClient& operator=(const CCImpersonateClient&) = delete;

  // Impersonates the client of the current call when it granted impersonation or delegation.
  // S_OK also when this object already impersonates and on Windows 2000 (which is left alone);
  // E_FAIL for a client that allows only anonymous or identification access; the failure of
  // the system call otherwise (RPC_E_CALL_COMPLETE outside a call).
  HRESULT ImpersonateClient();
  // Returns the thread to the process identity when this object impersonates.
  HRESULT RevertToSelf();

  bool IsImpersonating() const { return m_bImpersonating; }

  // The client's impersonation level as the RPC levels count it (1 anonymous, 2 identify,
  // 3 impersonate, 4 delegate), found by impersonating for a moment; or the failure.
  static HRESULT QueryClientImpersonationLevel(DWORD* pdwLevel);

 private:
  // Reverts an impersonation this object made when it goes, whatever happened in between.
  class Guard {
   public:
    ~Guard();
    void Set(bool active) { m_bActive = active; }
    bool IsSet() const { return m_bActive; }

   private:
    bool m_bActive = false;
  };

  bool m_bImpersonating = false;
  bool m_bWin2k = false;
  Guard m_guard;
};
