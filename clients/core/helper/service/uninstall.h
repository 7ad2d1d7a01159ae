// Launches "uninstall.sh" from beside the helper, detached, so it outlives
// the helper that it removes.
#pragma once

#include "clients/core/helper/service/exepath.h"
#include "common/error.h"

namespace ql {

inline constexpr char kUninstallLogDir[] = "/tmp";

// Starts "/bin/sh" on <dir>/uninstall.sh in a new session with its output in
// a fresh /tmp/quorlex-uninstall-<n>.log (mode 0600, created exclusively) and
// returns once it runs. A detached task reaps it and closes the log. A script
// that others than root could change (see openTrusted) is refused with
// "uninstall script " and the reason, logged; then nothing is created or run.
Status startUninstall(const StartupPath& sp);

}  // namespace ql
