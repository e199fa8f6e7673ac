// A module whose registration fails, for regsvr's exit codes.
#include "platform/com/unknown.h"

WENDREL_COM_EXPORT HRESULT DllRegisterServer() {
  return E_FAIL;
}
