#include "clients/core/helper/kernel/kernel_log.h"

#include <gtest/gtest.h>

namespace ql {
namespace {
}  // namespace
}  // namespace ql
