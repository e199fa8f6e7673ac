// The built-in stress pattern "SisStress128k", generated at build time (tools/).
#pragma once

extern const unsigned char kSisStress128k[131072];
