// The type map of CKWO_TestManager, in the order its constructor enters it.
#include "CTestManagerClass.h"

namespace kiborq {

// Supplies the fixed description of the class: the set of names that its row, cache, provider and
// module share, and the property table that the constructor hands to CInstanceClass.
const subproviders::AreaNames kNames = {"TestManager",
                                        "CKWO_TestManager",
                                        "CKiBorqImpl",
                                        "CKiBorqModule",
                                        "CTestManagerClass",
                                        "CTestManagerCache",
                                        "CTestManagerProvider",
                                        false,
                                        true};

namespace {

// Keep each type in step with the property's Add method in the header: VT_BSTR goes with AddText,
// VT_I2 with AddShort and VT_I4 with AddLong.
constexpr subproviders::PropertyType kTypes[] = {
    {"CommandLine", VT_BSTR}, {"Day", VT_I2},         {"EndTime", VT_BSTR},  {"ID", VT_I4},
    {"Mode", VT_I2},          {"StartTime", VT_BSTR}, {"TestName", VT_BSTR}, {"Time", VT_I4},
};

}  // namespace

CTestManagerClass::CTestManagerClass() : CInstanceClass(kNames, kTypes) {}

}  // namespace kiborq
