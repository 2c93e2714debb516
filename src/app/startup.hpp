#pragma once

namespace tw::app {
// Builds every feature that its settings allow, installs the routes and serves
// until the process is killed.
int Main();
}  // namespace tw::app
