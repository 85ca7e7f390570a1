#include "transport/masque_h3/h3_control.hpp"

#include <gtest/gtest.h>

namespace teskal::transport::masque_h3 {
namespace {
TEST(H3Control, Placeholder) {}
}
}
