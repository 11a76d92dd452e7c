#pragma once
// The "--webview-diag" report: 18 lines on the display environment, for support, and a verdict
// line: whether the program can run here and, when not, the one thing to do.

#include <string>
#include <vector>

namespace corvanta::app {

inline constexpr const char* kDiagnosticsOption = "--webview-diag";

// What the window and the tray need of the session and cannot find.
enum class SessionLack { Nothing, Display, SessionBus };

// Opens the display as GTK's start does and the session bus as GLib's does (both stay open for
// the shell); names the program's windows' class after `program` when nothing named it yet.
SessionLack probe_session(const char* program);

// The command that starts the program from a source checkout where the session lacks this.
const char* session_command(SessionLack lack);

// "verdict: ..." for the report's last line.
std::string verdict_line(SessionLack lack);

// The report's 18 lines in order, without line feeds. Applies the DMA-BUF workaround on the
// way, as the report shows whether it did.
std::vector<std::string> webview_diagnostics_lines();

// Writes the lines to standard error, then the verdict on the session probed after them.
void webview_diagnostics_report(const char* program);

}  // namespace corvanta::app
