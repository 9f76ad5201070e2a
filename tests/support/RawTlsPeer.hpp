#pragma once
// The other end of a connection under test, written by hand: a blocking TLS 1.3 peer with its
// own identity that writes any bytes, stays silent or stops reading. It accepts whatever
// certificate it is shown and remembers its fingerprint. Used from the test's thread only.

#include <cstdint>
#include <optional>
#include <vector>

#include <openssl/types.h>

#include "Tessalink/Core/Bytes.hpp"
#include "Tessalink/Core/Framing.hpp"
#include "Tessalink/Core/Message.hpp"
#include "Tessalink/Security/Fingerprint.hpp"
#include "Tessalink/Security/TLSIdentity.hpp"

namespace Tessalink::Testing {

class RawTlsPeer {
public:
    /// A peer presenting `identity`. With `receiveBuffer` set, its socket's kernel receive
    /// buffer is that small, so a peer that stops reading backs the sender up quickly.
    explicit RawTlsPeer(const TLSIdentity& identity, std::optional<int> receiveBuffer = std::nullopt);
    ~RawTlsPeer();
    RawTlsPeer(const RawTlsPeer&) = delete;
    RawTlsPeer& operator=(const RawTlsPeer&) = delete;

    // ---- host side
    /// Listens on 127.0.0.1; returns the port.
    std::uint16_t listen();
    /// Takes one connection and runs the TLS handshake; false when the handshake fails.
    bool acceptTls();
    /// Takes one connection and never speaks TLS on it.
    void acceptTcp();

    // ---- client side
    /// Connects to 127.0.0.1:`port` and runs the TLS handshake; false when it fails.
    bool connectTls(std::uint16_t port);
    /// Connects without TLS and stays silent.
    void connectTcp(std::uint16_t port);
    /// After `connectTcp`: runs the TLS handshake as the client; false when it fails.
    bool secureAsClient();

    // ---- traffic
    /// Writes `bytes` as they are, in one go.
    void write(const Bytes& bytes);
    void writeMessage(const Message& message);
    /// The next frame from the other side; absent once the stream ended or failed.
    std::optional<Frame> readFrame();
    /// The next frame decoded; absent once the stream ended (or a frame did not decode).
    std::optional<Message> readMessage();
    /// Every message until the stream ends.
    std::vector<Message> readMessagesUntilClosed();
    /// Every byte until the stream ends (TLS application data, or raw TCP when not secured).
    Bytes readUntilClosed();
    /// True when the other side ended the stream (possibly after data not read yet).
    bool sawEnd() const { return ended_; }

    /// The fingerprint of the certificate the other side presented.
    std::optional<Fingerprint> peerFingerprint() const;
    /// Closes the socket at once, with no TLS close_notify.
    void close();

private:
    bool handshake(bool asServer);
    void configure(int fd);
    // Reads some bytes; 0 at the end of the stream.
    std::size_t readSome(std::uint8_t* out, std::size_t size);

    TLSIdentity identity_;
    std::optional<int> receiveBuffer_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int listener_ = -1;
    int fd_ = -1;
    FrameDecoder decoder_;
    bool ended_ = false;
};

}  // namespace Tessalink::Testing
