// MuGant, MuTrop and WeBorq: the local-server providers of CKWO_TestSuite, CKWO_TestInfo and
// CKWO_TestManager. One source, built once per program with its identity (PROVIDER_IDENTITY)
// and its provider class's name (PROVIDER_CLASS).
#include "cclib/CCAssemblyExports.h"
#include "platform/com/localserver.h"
#include "platform/wmi/hosting/remote.h"
#include "providers/CProviderImpl.h"
#include "providers/ProviderModule.h"

CCASSEMBLY_MODULE_EXPORTS(CCLibRevision::kStandard)

namespace {

class PROVIDER_CLASS : public providers::CProviderImpl {
 public:
  PROVIDER_CLASS() : CProviderImpl(providers::PROVIDER_IDENTITY) {}
};

}  // namespace

int main(int argc, char** argv) {
  // The provider interfaces cross between wmid and this program through these marshallers.
  platform::wmi::remote::RegisterRemoteInterfaces();
  providers::CProviderModule module(providers::PROVIDER_IDENTITY,
                                    providers::ProviderKind::kLocalServer);
  if (module.failed())
    return -1;
  return providers::RunProviderServer(
      providers::PROVIDER_IDENTITY, &platform::com::LocalClassFactory<PROVIDER_CLASS>, argc, argv);
}
