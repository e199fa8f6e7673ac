// The compiler's own names for the token scanner of mof_tokens.h.
#pragma once

#include "platform/wmi/lang/mof_tokens.h"

namespace platform::wmi::lang::detail {

using lang::DecodeMofText;
using lang::MofLexError;
using lang::MofTok;
using lang::MofToken;
using lang::TokenizeMof;

}  // namespace platform::wmi::lang::detail
