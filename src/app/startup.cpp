#include "app/startup.hpp"

namespace tw::app {
int Main() { return 0; }
}  // namespace tw::app
