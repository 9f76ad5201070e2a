#pragma once
// A stream on loopback, as the application and a tablet run it, for end-to-end tests and
// benchmarks: a stream controller on its own main thread sending through a real host server
// (HostBench), the host's answers to keyframe requests and latency probes as the host
// controller gives them, and a client session that decodes what arrives and asks for a
// keyframe whenever its decoder needs one. Header-only: it uses the host application's logic,
// which the test support library does not link.
//
//     HostBench bench;  bench.start();
//     LoopbackClient client(bench, {1920, 1080}, onPicture);   // connected first
//     LoopbackStream stream(bench, screens, display, {1920, 1080}, options);
//     ...               // the stream goes first: it stops and ends the session

#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "Tessalink/Client/ClientSession.hpp"
#include "Tessalink/Security/InMemorySecretStore.hpp"
#include "Tessalink/Security/TrustStore.hpp"
#include "Tessalink/Video/VideoDecoder.hpp"
#include "host-app/stream/StreamController.hpp"
#include "tests/support/HostBench.hpp"
#include "tests/support/QueueScheduler.hpp"
#include "tests/support/TestIdentity.hpp"

namespace Pelmaris::Testing {

/// A paired tablet connected to the bench's host, decoding the stream.
class LoopbackClient {
public:
    /// Called on the decoder's queue with every decoded picture.
    using PictureHandler = std::function<void(const Tessalink::PixelBuffer&)>;
    /// Called on the session's strand with every video frame received.
    using FrameHandler = std::function<void(const Tessalink::VideoFrame&)>;
    /// Called on the decoder's queue with every decoded picture and its presentation time.
    using ImageHandler = std::function<void(const Tessalink::VideoDecoder::Image&)>;

    /// Connects and waits until the host reports the session started; `connected()` says
    /// whether it did.
    LoopbackClient(Tessalink::Testing::HostBench& bench, Tessalink::VideoSize screen, PictureHandler onPicture,
                   FrameHandler onFrame = {}, ImageHandler onImage = {})
        : onPicture_(std::move(onPicture)),
          onFrame_(std::move(onFrame)),
          onImage_(std::move(onImage)),
          decoder_(1.0, 4, Tessalink::systemTime(), [this](Tessalink::VideoDecoder::Output output) {
              if (auto* image = std::get_if<Tessalink::VideoDecoder::Image>(&output)) {
                  if (onPicture_) {
                      onPicture_(image->buffer);
                  }
                  if (onImage_) {
                      onImage_(*image);
                  }
              } else if (session_) {
                  // As a tablet does: a decoder that lost its way asks the host for a keyframe.
                  session_->send(Tessalink::Message(Tessalink::RequestKeyframe{}));
              }
          }) {
        const auto tablet = Tessalink::Testing::makeIdentity("Tablet");
        bench.trustDevice(tablet, "Tablet");
        auto trust = Tessalink::TrustStore::open(std::make_shared<Tessalink::InMemorySecretStore>());
        if (!trust || !(*trust)->add(Tessalink::PairedDevice{bench.identity.fingerprint(), "Desk", 1000}, asio::use_future).get()) {
            return;
        }
        Tessalink::ClientSession::Options options;
        options.hello = {Tessalink::protocolVersion, "Tablet", screen.width, screen.height, 1};
        options.hostLabel = "Desk";
        options.videoSink = [this](const Tessalink::Message& message) {
            if (const auto* config = message.get<Tessalink::VideoConfig>()) {
                decoder_.configure(*config);
            } else if (const auto* frame = message.get<Tessalink::VideoFrame>()) {
                frames_.fetch_add(1);
                if (onFrame_) {
                    onFrame_(*frame);
                }
                decoder_.decode(*frame);
            }
        };
        auto created = Tessalink::ClientSession::create(bench.network, {"127.0.0.1", bench.port}, tablet, *trust,
                                                        options, bench.clientClock.time());
        if (!created) {
            return;
        }
        session_ = *created;
        session_->start();
        connected_ = bench.expectEvent<Tessalink::HostServerEvent::SessionStarted>().has_value();
    }

    ~LoopbackClient() {
        if (session_) {
            session_->close();
        }
    }

    bool connected() const { return connected_; }
    Tessalink::ClientSession& session() { return *session_; }
    /// Video frames received so far. Any thread.
    std::int64_t framesReceived() const { return frames_.load(); }

private:
    PictureHandler onPicture_;
    FrameHandler onFrame_;
    ImageHandler onImage_;
    std::shared_ptr<Tessalink::ClientSession> session_;
    std::atomic<std::int64_t> frames_{0};
    bool connected_ = false;
    Tessalink::VideoDecoder decoder_;
};

/// The host side: a stream controller started on `display`, and the host controller's
/// answers to the client's keyframe requests and latency probes.
class LoopbackStream {
public:
    LoopbackStream(Tessalink::Testing::HostBench& bench, std::shared_ptr<ScreenCapture> screens, std::uint32_t display,
                   Tessalink::VideoSize clientPixels, StreamController::Options options)
        : bench_(bench) {
        controller_ = main_.run([&] { return StreamController::create({main_, std::move(screens)}, bench.server->outbound()); });
        main_.run([&] {
            controller_->enqueue([this, display, clientPixels, options](TaskChain::Done done) {
                controller_->start(display, clientPixels, options, done);
            });
        });
        answers_ = std::thread([this] {
            while (auto event = bench_.nextEvent()) {
                if (event->get<Tessalink::HostServerEvent::SessionEnded>()) {
                    return;
                }
                const auto* message = event->get<Tessalink::HostServerEvent::Message>();
                if (message == nullptr) {
                    continue;
                }
                if (message->message.get<Tessalink::RequestKeyframe>()) {
                    main_.post([this] {
                        if (controller_) {
                            controller_->requestKeyframe();
                        }
                    });
                } else if (const auto* probe = message->message.get<Tessalink::LatencyProbe>()) {
                    main_.post([this, id = probe->id] {
                        if (controller_) {
                            controller_->noteLatencyProbe(id);
                        }
                    });
                }
            }
        });
    }

    /// Stops the stream and waits until it has stopped. The client then ends the session.
    void stop() {
        if (!controller_) {
            return;
        }
        std::promise<void> stopped;
        main_.run([&] {
            controller_->enqueue([&](TaskChain::Done done) {
                controller_->stop([&, done] {
                    done();
                    stopped.set_value();
                });
            });
        });
        stopped.get_future().wait();
        main_.run([&] { controller_.reset(); });
    }

    /// Stops the stream and ends the session from the host's side.
    ~LoopbackStream() {
        stop();
        bench_.server->endSession(Tessalink::ByeReason::normal);
        if (answers_.joinable()) {
            answers_.join();
        }
    }

    QueueScheduler& main() { return main_; }
    /// Main thread only (run it through `main().run`).
    StreamController& controller() { return *controller_; }

private:
    Tessalink::Testing::HostBench& bench_;
    QueueScheduler main_;
    std::shared_ptr<StreamController> controller_;
    std::thread answers_;
};

}  // namespace Pelmaris::Testing
