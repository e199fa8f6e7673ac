/*
 * Opens an X11 window through XCB and copies 32-bit frames into it. Create connects, makes the
 * window and its helpers, and registers the object in a locked set that FromHandle uses to check
 * handles. Draw keeps a copy of the frame and PutFrame sends it while the window is shown;
 * CloseRequested sends it again after an expose event, so it has to be called regularly. Waits for
 * the display are bounded, and a frame that goes unanswered ends all further drawing.
 */
#include "platform/render_window.h"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace platform::d3d8 {

namespace {

// How long an answer of the display may take before the window stops drawing.
constexpr int kReplyLimitMs = 5000;

// Guards the set below, which lists the live windows by address and owns none of them.
std::mutex windows_lock;
std::set<const RenderWindow*> windows;

// The reply of `sequence`, or null when the display has not answered within the limit (or
// answered with an error).
template <class Reply>
Reply* WaitReply(xcb_connection_t* c, unsigned int sequence) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyLimitMs);
  // Requests still waiting in the output buffer would never be answered, so they are sent before
  // the wait.
  xcb_flush(c);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // Nonzero means the request is settled, possibly by an error, in which case the reply is null.
    // The caller releases the reply with free.
    if (xcb_poll_for_reply(c, sequence, &reply, &error) != 0) {
      std::free(error);
      return static_cast<Reply*>(reply);
    }
    if (xcb_connection_has_error(c) != 0)
      return nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0)
      return nullptr;
    // Sleeps at most 100 ms a turn, so replies and the connection state are checked again even if
    // the descriptor stays quiet. With 30 ms left it sleeps 30.
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 100)));
  }
}

// The 0 asks the server to create a missing name, so XCB_ATOM_NONE here means that no usable reply
// came.
xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
  auto* reply = WaitReply<xcb_intern_atom_reply_t>(c, cookie.sequence);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

// Counts number down while walking the roots: 1 passes the first and returns the second. A number
// beyond the last screen gives null.
const xcb_screen_t* Screen(xcb_connection_t* c, int number) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (; it.rem != 0; --number, xcb_screen_next(&it)) {
    if (number == 0)
      return it.data;
  }
  return nullptr;
}

// Whether frames of 0xAARRGGBB pixels go to the screen as they are: a true-colour visual with
// 8 bits of red, green and blue, 32 bits per pixel, least significant byte first.
bool TakesArgbPixels(xcb_connection_t* c, const xcb_screen_t& screen) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
    return false;
  // The root depth needs a 32-bit pixel format as well as a fitting visual; for example, depth 24
  // stored in four bytes passes.
  bool format = false;
  for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem != 0;
       xcb_format_next(&f)) {
    if (f.data->depth == screen.root_depth && f.data->bits_per_pixel == 32)
      format = true;
  }
  if (!format)
    return false;
  for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(&screen); d.rem != 0;
       xcb_depth_next(&d)) {
    if (d.data->depth != screen.root_depth)
      continue;
    for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem != 0;
         xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen.root_visual) {
        return v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xFF0000 &&
               v.data->green_mask == 0xFF00 && v.data->blue_mask == 0xFF;
      }
    }
  }
  return false;
}

}  // namespace

struct RenderWindow::Connection {
  // Also cleans up when Create gives up halfway: window is still 0 if none was made. xcb_connect
  // returns an object even on failure, and that too must be disconnected.
  ~Connection() {
    if (window != 0) {
      xcb_destroy_window(c, window);
      xcb_flush(c);
    }
    xcb_disconnect(c);
  }
  // Waits until the display has taken every request sent so far; false when it did not answer.
  bool Sync() {
    // The focus itself is of no interest. The server handles a connection's requests in order, so
    // a reply to this one proves that the earlier ones were processed.
    const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(c);
    auto* reply = WaitReply<xcb_get_input_focus_reply_t>(c, cookie.sequence);
    std::free(reply);
    return reply != nullptr;
  }

  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  xcb_gcontext_t gc = 0;
  uint8_t depth = 0;
  xcb_atom_t protocols = XCB_ATOM_NONE;
  xcb_atom_t delete_window = XCB_ATOM_NONE;
  bool can_draw = false;
  std::size_t max_request_bytes = 0;
};

std::unique_ptr<RenderWindow> RenderWindow::Create(const std::string& title, UINT width,
                                                   UINT height) {
  const char* display = std::getenv("DISPLAY");
  // The size limit keeps widths, heights and the signed row offsets of PutFrame within the
  // protocol's 16-bit fields.
  if (display == nullptr || *display == '\0' || width == 0 || height == 0 || width > 16384 ||
      height > 16384) {
    return nullptr;
  }
  auto connection = std::make_unique<Connection>();
  int screen_number = 0;
  connection->c = xcb_connect(nullptr, &screen_number);
  xcb_connection_t* c = connection->c;
  if (xcb_connection_has_error(c) != 0)
    return nullptr;
  const xcb_screen_t* screen = Screen(c, screen_number);
  if (screen == nullptr)
    return nullptr;
  connection->depth = screen->root_depth;
  // A display with another pixel layout still gets its window, but PutFrame then sends nothing.
  connection->can_draw = TakesArgbPixels(c, *screen);
  // The length is reported in units of four bytes.
  connection->max_request_bytes = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4;

  connection->window = xcb_generate_id(c);
  // The values must stand in the order of their mask bits: back pixel before event mask.
  const uint32_t values[] = {screen->black_pixel,
                             XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, connection->window, screen->root, 0, 0,
                    static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  const auto title_length = static_cast<uint32_t>(title.size());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, connection->window, XCB_ATOM_WM_NAME,
                      XCB_ATOM_STRING, 8, title_length, title.data());
  // The title is set a second time as UTF-8 for desktops that read _NET_WM_NAME. If these atoms
  // are unavailable, the plain WM_NAME above remains.
  const xcb_atom_t utf8 = Atom(c, "UTF8_STRING");
  const xcb_atom_t net_name = Atom(c, "_NET_WM_NAME");
  if (utf8 != XCB_ATOM_NONE && net_name != XCB_ATOM_NONE) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, connection->window, net_name, utf8, 8,
                        title_length, title.data());
  }
  connection->protocols = Atom(c, "WM_PROTOCOLS");
  connection->delete_window = Atom(c, "WM_DELETE_WINDOW");
  // Without both atoms a close request could not be recognised, so creation fails and the
  // connection's destructor removes the window.
  if (connection->protocols == XCB_ATOM_NONE || connection->delete_window == XCB_ATOM_NONE)
    return nullptr;
  // The desktop's close button asks the window to close instead of ending its connection.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, connection->window, connection->protocols,
                      XCB_ATOM_ATOM, 32, 1, &connection->delete_window);
  connection->gc = xcb_generate_id(c);
  xcb_create_gc(c, connection->gc, connection->window, 0, nullptr);
  if (!connection->Sync())
    return nullptr;
  std::unique_ptr<RenderWindow> window(new RenderWindow(std::move(connection), width, height));
  std::lock_guard guard(windows_lock);
  windows.insert(window.get());
  return window;
}

RenderWindow::RenderWindow(std::unique_ptr<Connection> connection, UINT width, UINT height)
    : connection_(std::move(connection)), width_(width), height_(height) {}

RenderWindow::~RenderWindow() {
  // This body runs before connection_ is destroyed, so FromHandle stops finding the window before
  // its connection goes away.
  std::lock_guard guard(windows_lock);
  windows.erase(this);
}

RenderWindow* RenderWindow::FromHandle(HWND handle) {
  // The handle is only compared as an address here; it need not point to a live window.
  auto* window = reinterpret_cast<RenderWindow*>(handle);
  std::lock_guard guard(windows_lock);
  return windows.count(window) != 0 ? window : nullptr;
}

void RenderWindow::Show(bool shown) {
  xcb_connection_t* c = connection_->c;
  if (shown == shown_)
    return;
  shown_ = shown;
  if (shown)
    xcb_map_window(c, connection_->window);
  else
    xcb_unmap_window(c, connection_->window);
  // Returns once the display has processed the change, or the wait has failed.
  connection_->Sync();
}

// Drains the queued events without blocking. The close flag stays set once a request has been
// seen.
bool RenderWindow::CloseRequested() {
  xcb_connection_t* c = connection_->c;
  bool expose = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
    // The top bit marks events sent by another client, as close messages are; masking it lets them
    // match their case.
    switch (event->response_type & 0x7F) {
      case XCB_CLIENT_MESSAGE: {
        const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
        if (message->type == connection_->protocols && message->format == 32 &&
            message->data.data32[0] == connection_->delete_window) {
          close_requested_ = true;
        }
        break;
      }
      case XCB_EXPOSE:
        expose = true;
        break;
      default:
        break;
    }
    std::free(event);
  }
  // Several expose events in one batch cause a single redraw.
  if (expose && shown_)
    PutFrame();
  return close_requested_;
}

void RenderWindow::Draw(const std::uint32_t* argb) {
  // Copies width_ * height_ pixels, so argb need only stay valid during the call. A frame drawn
  // while hidden is kept and appears with the expose event that follows mapping.
  frame_.assign(argb, argb + static_cast<std::size_t>(width_) * height_);
  if (shown_)
    PutFrame();
}

void RenderWindow::PutFrame() {
  Connection& k = *connection_;
  if (!k.can_draw || frame_.empty() || xcb_connection_has_error(k.c) != 0)
    return;
  // A request holds as many rows as fit below the display's request length.
  const std::size_t row_bytes = static_cast<std::size_t>(width_) * 4;
  const std::size_t header = 32;
  // At 640 pixels a row takes 2560 bytes, so a limit of 262140 bytes allows 102 rows and a 480-row
  // frame takes five requests. The minimum of one row keeps the loop below advancing.
  const std::size_t rows_per_request =
      k.max_request_bytes > header + row_bytes ? (k.max_request_bytes - header) / row_bytes : 1;
  for (UINT y = 0; y < height_;) {
    const auto rows = static_cast<UINT>(std::min<std::size_t>(rows_per_request, height_ - y));
    xcb_put_image(
        k.c, XCB_IMAGE_FORMAT_Z_PIXMAP, k.window, k.gc, static_cast<uint16_t>(width_),
        static_cast<uint16_t>(rows), 0, static_cast<int16_t>(y), 0, k.depth,
        static_cast<uint32_t>(rows * row_bytes),
        reinterpret_cast<const uint8_t*>(frame_.data() + static_cast<std::size_t>(y) * width_));
    y += rows;
  }
  // One frame at a time: the next is drawn once the display has taken this one.
  if (!k.Sync())
    k.can_draw = false;
}

}  // namespace platform::d3d8
