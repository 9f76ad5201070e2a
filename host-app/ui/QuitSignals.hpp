#pragma once
// SIGTERM, SIGINT and SIGHUP end the application the normal way, so its will-terminate work
// runs (desktop restored, keys released, the session ended with its bye) instead of the
// process dying mid-session. The handler only writes a byte to a pipe; the event loop reads it
// and quits.

class QObject;

namespace Pelmaris {

/// Installs the handlers once; `onSignal` runs on the main thread for each signal. Main thread.
void quitOnTerminationSignals(QObject* context, void (*onSignal)());

}  // namespace Pelmaris
