#pragma once
// The program's entry: the diagnostics option, the WebKitGTK workaround, logging, the
// application shell and its event loop on the main thread.

namespace corvanta::app {

// Returns the process's exit status.
int run_app(int argc, char** argv);

}  // namespace corvanta::app
