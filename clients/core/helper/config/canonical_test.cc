#include "clients/core/helper/config/canonical.h"

#include <gtest/gtest.h>

namespace ql {
namespace {

TEST(OptionSpelling, Placeholder) { EXPECT_EQ(optionSpelling("Tag"), "tag"); }

}  // namespace
}  // namespace ql
