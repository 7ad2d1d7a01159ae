#include "clients/core/helper/kernel/codesign.h"

namespace ql {

// Linux executables carry no signature to check; ownership is all there is.
Status checkCodeSignature(const std::string& /*path*/) { return Status(); }

}  // namespace ql
