#pragma once
// The "--webview-diag" report: 18 lines on the display environment, for support.

#include <string>
#include <vector>

namespace corvanta::app {

inline constexpr const char* kDiagnosticsOption = "--webview-diag";

// The report's lines in order, without line feeds. Applies the DMA-BUF workaround on the way,
// as the report shows whether it did.
std::vector<std::string> webview_diagnostics_lines();

// Writes the lines to standard error.
void webview_diagnostics_report();

}  // namespace corvanta::app
