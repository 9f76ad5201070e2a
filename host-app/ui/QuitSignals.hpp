#pragma once
// SIGTERM, SIGINT and SIGHUP end the application the normal way, so its will-terminate work
// runs (desktop restored, keys released, the session ended with its bye) instead of the
// process dying mid-session. The handler only writes a byte to a pipe; the event loop reads it
// and quits.
//
// One way out skips that work: when Qt's own X connection breaks (the server killed this
// client, as xkill does), Qt's xcb platform ends the process with exit(). No destructor of ours
// runs then, but handlers registered with atexit do, on the main thread; the desktop fit has a
// connection of its own, which may still answer, and one such handler undoes the fit through it.

#include <memory>

class QObject;

namespace Pelmaris {

class RandrVirtualDisplays;

/// From now on an exit that skips the will-terminate work first undoes the fits in force on
/// `displays`, when their own connection still answers (else the next start repairs them from
/// their record). Main thread.
void undoFitsWhenQtExits(const std::shared_ptr<RandrVirtualDisplays>& displays);
/// The will-terminate work undid the fits: an exit has nothing left to undo. Main thread.
void forgetFitsAtExit();

/// Installs the handlers once; `onSignal` runs on the main thread for each signal. Main thread.
void quitOnTerminationSignals(QObject* context, void (*onSignal)());

}  // namespace Pelmaris
