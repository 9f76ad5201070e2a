/*
 * Plays one side of a TLS 1.3 connection over loopback sockets, blocking the test's thread in each
 * socket call. A connection begins with `listen` and an accept, or with a connect; `handshake`
 * then lays an SSL object over the same descriptor. From there `write` and `readSome` choose TLS
 * or plain TCP by whether `ssl_` is set. The reading methods all draw on `readSome`, which latches
 * `ended_`, and `decoder_` cuts frames out of the bytes. Setup and write errors throw, while a
 * failed handshake or read shows in the return value.
 */
#include "tests/support/RawTlsPeer.hpp"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace Tessalink::Testing {
namespace {

// A guard against a test hanging forever on a peer that never answers; not a measurement.
constexpr int hangGuardSeconds = 30;

// Returning 1 lets the handshake go on whatever the chain check found, so a certificate that no
// authority signed passes too.
int acceptAnything(int, X509_STORE_CTX*) {
    return 1;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("raw TLS peer: ") + what);
}

}  // namespace

RawTlsPeer::RawTlsPeer(const TLSIdentity& identity, std::optional<int> receiveBuffer)
    : identity_(identity), receiveBuffer_(receiveBuffer) {
    ctx_ = SSL_CTX_new(TLS_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_use_certificate(ctx_, identity_.certificate.get());
    SSL_CTX_use_PrivateKey(ctx_, identity_.privateKey.get());
    // A TLS 1.3 server sends session tickets after the handshake by default; with none, the
    // application data a test writes is not mixed with them.
    SSL_CTX_set_num_tickets(ctx_, 0);
    // SSL_VERIFY_PEER makes the server role ask for a client certificate, which it would otherwise
    // never see. A client that sends none still gets through, and `peerFingerprint` is then
    // absent.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, acceptAnything);
}

RawTlsPeer::~RawTlsPeer() {
    close();
    if (listener_ >= 0) {
        ::close(listener_);
    }
    SSL_CTX_free(ctx_);
}

std::uint16_t RawTlsPeer::listen() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer_) {
        // Set on the listener so the accepted socket starts with it (the window is agreed early).
        setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &*receiveBuffer_, sizeof(int));
    }
    // Port 0 lets the kernel pick a free port, read back by getsockname below, so tests running
    // side by side do not collide.
    auto address = loopback(0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0) {
        fail("cannot listen");
    }
    // A connection that never comes must fail the test, not hang it.
    timeval guard{hangGuardSeconds, 0};
    setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

void RawTlsPeer::configure(int fd) {
    timeval guard{hangGuardSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void RawTlsPeer::acceptTcp() {
    fd_ = ::accept(listener_, nullptr, nullptr);
    if (fd_ < 0) {
        fail("accept failed");
    }
    configure(fd_);
}

bool RawTlsPeer::acceptTls() {
    acceptTcp();
    return handshake(true);
}

void RawTlsPeer::connectTcp(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer_) {
        // Has to precede connect, because the window scale is settled in the opening SYN.
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receiveBuffer_, sizeof(int));
    }
    configure(fd_);
    auto address = loopback(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fail("connect failed");
    }
}

bool RawTlsPeer::connectTls(std::uint16_t port) {
    connectTcp(port);
    return secureAsClient();
}

bool RawTlsPeer::secureAsClient() {
    return handshake(false);
}

bool RawTlsPeer::handshake(bool asServer) {
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // As a client, success means only that this side has finished: in TLS 1.3 the server judges
    // the client's certificate afterwards, so a refusal shows up in a later read.
    const int result = asServer ? SSL_accept(ssl_) : SSL_connect(ssl_);
    // OpenSSL's error queue belongs to the thread; entries left here could be mistaken for the
    // result of a later call.
    ERR_clear_error();
    return result == 1;
}

void RawTlsPeer::write(const Bytes& bytes) {
    if (ssl_ == nullptr) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE
        // would end the test process.
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
            fail("send failed");
        }
        return;
    }
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1 || written != bytes.size()) {
        ERR_clear_error();
        fail("SSL_write failed");
    }
}

void RawTlsPeer::writeMessage(const Message& message) {
    write(message.encoded());
}

std::size_t RawTlsPeer::readSome(std::uint8_t* out, std::size_t size) {
    if (fd_ < 0) {
        ended_ = true;
    }
    if (ended_) {
        return 0;
    }
    if (ssl_ == nullptr) {
        const ssize_t n = ::recv(fd_, out, size, 0);
        // End of stream, an error and an expired receive timeout are treated alike: `ended_` stays
        // set and later reads return 0 without touching the socket.
        if (n <= 0) {
            ended_ = true;
            return 0;
        }
        return static_cast<std::size_t>(n);
    }
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, out, size, &n) != 1) {
        ERR_clear_error();
        ended_ = true;
        return 0;
    }
    return n;
}

std::optional<Frame> RawTlsPeer::readFrame() {
    std::uint8_t buffer[65536];
    for (;;) {
        // The result has two layers: an empty outer one means the stream cannot be framed and
        // stops reading, an empty inner one means more bytes are needed. Asking the decoder before
        // the socket matters, since one read may have brought several frames.
        auto frame = decoder_.nextFrame();
        if (!frame) {
            return std::nullopt;
        }
        if (*frame) {
            return std::move(**frame);
        }
        const std::size_t n = readSome(buffer, sizeof buffer);
        if (n == 0) {
            return std::nullopt;
        }
        decoder_.append(std::span<const std::uint8_t>(buffer, n));
    }
}

std::optional<Message> RawTlsPeer::readMessage() {
    auto frame = readFrame();
    if (!frame) {
        return std::nullopt;
    }
    auto message = Message::decode(*frame);
    if (!message) {
        return std::nullopt;
    }
    return std::move(*message);
}

std::vector<Message> RawTlsPeer::readMessagesUntilClosed() {
    std::vector<Message> messages;
    while (auto message = readMessage()) {
        messages.push_back(std::move(*message));
    }
    return messages;
}

Bytes RawTlsPeer::readUntilClosed() {
    Bytes all;
    std::uint8_t buffer[65536];
    while (const std::size_t n = readSome(buffer, sizeof buffer)) {
        all.insert(all.end(), buffer, buffer + n);
    }
    return all;
}

std::optional<Fingerprint> RawTlsPeer::peerFingerprint() const {
    if (ssl_ == nullptr) {
        return std::nullopt;
    }
    // A borrowed pointer, not to be freed. It lives in the SSL object, so the fingerprint has to
    // be asked for before `close`.
    X509* leaf = SSL_get0_peer_certificate(ssl_);
    return leaf == nullptr ? std::nullopt : Fingerprint::ofCertificate(leaf);
}

void RawTlsPeer::close() {
    // SSL_free sends nothing and leaves the descriptor open, as SSL_set_fd does not hand over
    // ownership; the socket is closed separately.
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace Tessalink::Testing
