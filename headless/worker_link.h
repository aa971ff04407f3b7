#pragma once

#include "headless/update_session.h"
#include "worker/dfu_updater.h"

namespace headless {

// Wires a session to a worker that lives in a thread of its own, the way the window is
// wired, with queued signals only. The worker must already be in its thread.
void WireWorker(UpdateSession& session, DfuUpdater& worker);

}  // namespace headless
