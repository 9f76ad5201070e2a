#pragma once
// A real host server on 127.0.0.1 with real TLS, and the devices that talk to it, for tests.
//
// The server (its connections, set-up deadlines and pairing window) runs on `hostClock` and the
// devices' connections on `clientClock`: nothing times out or pings until a test moves one. Every wait has a guard that only keeps a
// broken test from hanging; no behaviour is held to it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Host/HostServer.hpp"
#include "Tessalink/Net/MessageConnection.hpp"
#include "Tessalink/Net/NetworkThread.hpp"
#include "Tessalink/Security/DeviceIdentity.hpp"
#include "Tessalink/Security/TrustStore.hpp"
#include "tests/support/FakeSecretStore.hpp"
#include "tests/support/ManualClock.hpp"
#include "tests/support/TestIdentity.hpp"

namespace Tessalink::Testing {

/// One device's connection to the host.
class TestDevice {
public:
    TestDevice(std::shared_ptr<MessageConnection> connection, Fingerprint fingerprint);
    ~TestDevice();

    std::shared_ptr<MessageConnection> connection;
    Fingerprint fingerprint;

    void send(const Message& message) { connection->send(message); }
    /// The next connection event; absent when the stream ended or the guard expired.
    std::optional<ConnectionEvent> next();
    /// The next message, skipping round-trip times; absent (with a failure) otherwise.
    std::optional<Message> nextMessage();
    /// Reads until the connection closes and returns why; absent when the guard expired.
    std::optional<CloseReason> closedReason();
    /// Waits for a round-trip time not yet waited for (one seen while reading messages counts).
    bool waitForRtt();

private:
    int unclaimedRtts_ = 0;
};

/// Connects with plain TCP from `sourceAddress` (127.0.0.x) and then says nothing.
class MuteSocket {
public:
    MuteSocket(const std::string& sourceAddress, std::uint16_t port);
    ~MuteSocket();
    MuteSocket(const MuteSocket&) = delete;
    MuteSocket& operator=(const MuteSocket&) = delete;

    bool isConnected() const { return fd_ >= 0; }
    /// "127.0.0.2:40312", as the host sees this end.
    const std::string& localText() const { return local_; }
    /// Writes raw bytes; false when the write failed.
    bool write(std::span<const std::uint8_t> bytes);
    /// Waits for the host to close this connection; false when the guard expired.
    bool waitClosedByHost(std::chrono::seconds guard = std::chrono::seconds(30));

private:
    int fd_ = -1;
    std::string local_;
};

class HostBench {
public:
    struct Options {
        std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(30);
        std::chrono::nanoseconds pairingTimeout = Tessalink::pairingWindowDuration;
        bool advertise = false;
        bool loopbackOnly = true;
        std::uint16_t port = 0;
        bool inputSink = true;
    };

    HostBench() : HostBench(Options{}) {}
    explicit HostBench(Options options);
    /// Stops the server and waits until its event stream ended.
    ~HostBench();

    NetworkThread network;
    ManualClock hostClock;
    ManualClock clientClock;
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    std::shared_ptr<TrustStore> trust;
    DeviceIdentity identity;
    std::shared_ptr<HostServer> server;
    std::uint16_t port = 0;

    /// Starts the server and waits for `listening`; returns the port (0 on failure).
    std::uint16_t start();
    /// The next server event; absent when the stream ended or the guard expired.
    std::optional<HostServerEvent> nextEvent();
    /// Reads server events until one of case `T` arrives; fails on anything else first.
    template <typename T>
    std::optional<T> expectEvent();

    /// Stores `device` as paired under `name`.
    void trustDevice(const DeviceIdentity& device, const std::string& name, double pairedAt = 1000);
    /// A started connection from `device` to the server.
    std::unique_ptr<TestDevice> connect(const DeviceIdentity& device);
    /// Connects a paired device, says hello and waits for helloAck and `sessionStarted`.
    std::unique_ptr<TestDevice> establish(const DeviceIdentity& device, const std::string& name);

    /// The input messages the server handed to its sink so far.
    std::vector<Message> inputs() const;

    static Hello helloFrom(const std::string& name, std::uint8_t version = 7);

private:
    mutable std::mutex inputsMutex_;
    std::vector<Message> inputs_;
    bool stopped_ = false;
};

template <typename T>
std::optional<T> HostBench::expectEvent() {
    auto event = nextEvent();
    if (!event) {
        ADD_FAILURE() << "no server event";
        return std::nullopt;
    }
    if (const auto* wanted = event->get<T>()) {
        return *wanted;
    }
    ADD_FAILURE() << "unexpected server event " << event->toString();
    return std::nullopt;
}

}  // namespace Tessalink::Testing
