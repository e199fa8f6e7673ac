// Where the result code objects write their few messages: the data-file texts ("open of %s
// failed") go to the standard output, the XML reader's errors to the standard error stream.
#pragma once

#include <iostream>

namespace glyphor {

struct Messages {
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
};

}  // namespace glyphor
