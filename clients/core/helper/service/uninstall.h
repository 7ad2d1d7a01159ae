// Launches "uninstall.sh" from beside the helper, detached, so it outlives
// the helper that it removes.
#pragma once

#include "clients/core/helper/service/exepath.h"
#include "common/error.h"

namespace ql {

inline constexpr char kUninstallLogDir[] = "/tmp";

// Starts "/bin/sh <dir>/uninstall.sh" in a new session with its output in a
// fresh /tmp/quorlex-uninstall-<n>.log (mode 0600, created exclusively) and
// returns once it runs. A detached task reaps it and closes the log.
Status startUninstall(const StartupPath& sp);

}  // namespace ql
