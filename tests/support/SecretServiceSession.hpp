#pragma once
// A private Secret Service for tests: a D-Bus session bus of our own (without service
// activation, so nothing else is started behind our back) and an unlocked gnome-keyring on
// it, both living in a temporary folder. The user's own keyring is never touched.

#include <sys/types.h>

#include <expected>
#include <string>

namespace Tessalink::Testing {

class SecretServiceSession {
public:
    /// The process's session, started on first use; this process's DBUS_SESSION_BUS_ADDRESS
    /// then points at it (so call this before anything touches the session bus). An error
    /// text when the bus or the keyring cannot start. Both stop when the process exits.
    /// Main thread.
    static std::expected<SecretServiceSession*, std::string> shared();

    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession&) = delete;
    SecretServiceSession& operator=(const SecretServiceSession&) = delete;

    const std::string& busAddress() const { return busAddress_; }
    /// Stops the keyring daemon (the bus stays), so later calls see a Secret Service that is
    /// gone. There is no restart: use it only in a test running in a process of its own.
    void stopKeyringForTest();

private:
    SecretServiceSession() = default;
    std::string start();

    std::string folder_;
    std::string busAddress_;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
};

}  // namespace Tessalink::Testing
