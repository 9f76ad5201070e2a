#pragma once
// Draws on a private X server the way an application would: one window covering the screen,
// filled with rectangles of solid colour. For the capture tests and benchmarks; header-only, so
// only programs that draw link xcb. One thread uses a painter.
//
//     auto painter = ScreenPainter::open(server->display());
//     painter->fill(0, 0, 1920, 1080, 0x202020);
//     painter->fill(100, 100, 40, 20, 0xFF0000);
//     painter->sync();   // drawn once this returns

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace Tessalink::Testing {

class ScreenPainter {
public:
    /// Connects to `display` and maps a window over the whole first screen; null when the
    /// server cannot be reached.
    static std::unique_ptr<ScreenPainter> open(const std::string& display) {
        xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection) != 0) {
            xcb_disconnect(connection);
            return nullptr;
        }
        return std::unique_ptr<ScreenPainter>(new ScreenPainter(connection));
    }

    ~ScreenPainter() { xcb_disconnect(connection_); }
    ScreenPainter(const ScreenPainter&) = delete;
    ScreenPainter& operator=(const ScreenPainter&) = delete;

    int width() const { return screen_->width_in_pixels; }
    int height() const { return screen_->height_in_pixels; }
    xcb_connection_t* connection() const { return connection_; }

    /// Fills a rectangle of the window with `rgb` (0xRRGGBB).
    void fill(int x, int y, int width, int height, std::uint32_t rgb) {
        const std::uint32_t values[] = {rgb};
        xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, values);
        const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                   static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
        xcb_poly_fill_rectangle(connection_, target_, gc_, 1, &rect);
    }

    /// Fills from here on go to an off-screen picture of the window until `present` shows
    /// them all at once, as a double-buffered application draws its frames.
    void beginFrame() {
        if (backBuffer_ == 0) {
            backBuffer_ = xcb_generate_id(connection_);
            xcb_create_pixmap(connection_, screen_->root_depth, backBuffer_, window_, screen_->width_in_pixels,
                              screen_->height_in_pixels);
        }
        target_ = backBuffer_;
    }
    /// Shows the frame drawn since `beginFrame` in one request.
    void present() {
        xcb_copy_area(connection_, backBuffer_, window_, gc_, 0, 0, 0, 0, screen_->width_in_pixels,
                      screen_->height_in_pixels);
        target_ = window_;
    }

    /// Moves the pointer to (`x`, `y`) on the root window, as a user's mouse would.
    void movePointer(int x, int y) {
        xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root,
                            static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
    }

    /// Moves the pointer as an application does (a warp, not a device's motion).
    void warpPointer(int x, int y) {
        xcb_warp_pointer(connection_, XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                         static_cast<std::int16_t>(y));
    }

    /// Returns once the server has carried out everything sent before.
    void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

    /// The root window's pixels in an area, BGRX rows, as the server has them now.
    std::vector<std::uint8_t> grab(int x, int y, int width, int height) {
        auto* reply = xcb_get_image_reply(
            connection_,
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), ~0u),
            nullptr);
        std::vector<std::uint8_t> pixels;
        if (reply != nullptr) {
            const auto* data = xcb_get_image_data(reply);
            pixels.assign(data, data + xcb_get_image_data_length(reply));
            std::free(reply);
        }
        return pixels;
    }

private:
    explicit ScreenPainter(xcb_connection_t* connection)
        : connection_(connection), screen_(xcb_setup_roots_iterator(xcb_get_setup(connection)).data) {
        window_ = xcb_generate_id(connection_);
        const std::uint32_t attributes[] = {screen_->black_pixel, 1};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, screen_->width_in_pixels,
                          screen_->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, attributes);
        xcb_map_window(connection_, window_);
        gc_ = xcb_generate_id(connection_);
        xcb_create_gc(connection_, gc_, window_, 0, nullptr);
        target_ = window_;
        sync();
    }

    xcb_connection_t* connection_;
    const xcb_screen_t* screen_;
    xcb_window_t window_ = 0;
    xcb_pixmap_t backBuffer_ = 0;
    xcb_drawable_t target_ = 0;
    xcb_gcontext_t gc_ = 0;
};

}  // namespace Tessalink::Testing
