/*
 * Runs the notification-area icon and its menu on two hidden windows, with all window work done on
 * the thread that made them. Other threads hand over work through Win32Root::post, which queues a
 * callback and wakes the message loop. A timer polls the driver's status and changes the icon or
 * tip when they differ from what is shown. Menu choices go the other way, through a queue that
 * next_click reads, and stop ends that reader with an empty marker.
 */
#include "win32/tray_win32.h"

#include <exception>
#include <stdexcept>

#include "platform/windows/win_util.h"
#include "log/logger.h"

namespace zarvo::win32 {

namespace {

// Private message numbers from the WM_APP range, which Windows leaves to applications; the two
// must differ.
constexpr UINT kPostMessage = WM_APP + 1;
constexpr UINT kIconMessage = WM_APP + 2;
constexpr UINT_PTR kStatusTimer = 1;
// Together with the window handle this names the icon, so add, modify and delete calls must all
// use the same pair.
constexpr UINT kIconUid = 1;

HINSTANCE instance() { return ::GetModuleHandleW(nullptr); }

// Registers window class `name` with `procedure` once; the windows keep their object in
// GWLP_USERDATA, set from CreateWindowExW's parameter.
void register_class(const wchar_t* name, WNDPROC procedure) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = procedure;
  wc.hInstance = instance();
  wc.lpszClassName = name;
  // A class that already exists is accepted, so a second object of the same kind can be made in
  // one process.
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    throw std::runtime_error("cannot register the window class: " + win::error_text(::GetLastError()));
}

template <typename T>
T* object_of(HWND hwnd, UINT msg, LPARAM lparam) {
  // Links window and object at WM_NCCREATE. Messages such as WM_GETMINMAXINFO can arrive earlier
  // and yield null, so callers have to test the result.
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<T*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    return self;
  }
  return reinterpret_cast<T*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

// Copies `text` into a fixed wide field of `N` units, closing zero included.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], const std::string& text) {
  const std::wstring w = win::widen(fit_utf16(text, N - 1));
  // wstring::copy writes no closing zero, so one unit is kept back for the line that adds it.
  const std::size_t n = std::min(w.size(), N - 1);
  w.copy(field, n);
  field[n] = L'\0';
}

}  // namespace

// --------------------------------------------------------------------------------- root

Win32Root::Win32Root() {
  register_class(L"ZarvoInfrakitRoot", &Win32Root::procedure);
  window_ = ::CreateWindowExW(0, L"ZarvoInfrakitRoot", L"ZARVO Infrakit", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                              nullptr, instance(), this);
  if (!window_) throw std::runtime_error("cannot make the root window: " + win::error_text(::GetLastError()));
}

// Windows lets a window be destroyed only by the thread that created it, so the object has to be
// destroyed there.
Win32Root::~Win32Root() {
  if (window_) ::DestroyWindow(window_);
}

// May be called from any thread. Callbacks run later, in the order they were posted, on the thread
// that made the root window.
void Win32Root::post(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(callback));
  }
  ::PostMessageW(window_, kPostMessage, 0, 0);
}

// One message empties the whole queue; messages posted for callbacks already run find nothing to
// do.
void Win32Root::run_posted() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return;
      // The callback is taken out and run without the lock, so it may itself call post; what it
      // adds is run in the same loop.
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    try {
      fn();
    } catch (const std::exception& e) {
      log_window(Level::Error, e.what());
    }
  }
}

LRESULT CALLBACK Win32Root::procedure(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  Win32Root* self = object_of<Win32Root>(hwnd, msg, lparam);
  if (self && msg == kPostMessage) {
    self->run_posted();
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wparam, lparam);
}

// --------------------------------------------------------------------------------- icon

Win32TrayIcon::Win32TrayIcon(Win32Root& root, std::string name, std::vector<MenuEntry> menu, TrayHooks hooks)
    : root_(root), name_(std::move(name)), hooks_(std::move(hooks)), entries_(std::move(menu)) {
  register_class(L"ZarvoInfrakitTray", &Win32TrayIcon::procedure);
  window_ = ::CreateWindowExW(0, L"ZarvoInfrakitTray", win::widen(name_).c_str(), WS_OVERLAPPED, 0, 0, 0, 0,
                              nullptr, nullptr, instance(), this);
  if (!window_) throw std::runtime_error("cannot make the icon window: " + win::error_text(::GetLastError()));
  // Sent to every top-level window when the notification area starts anew (Explorer restarted).
  taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
}

Win32TrayIcon::~Win32TrayIcon() {
  stop();
  if (window_) ::DestroyWindow(window_);
}

HICON Win32TrayIcon::icon(int id) {
  const int size = ::GetSystemMetrics(SM_CXSMICON);
  auto* h = static_cast<HICON>(
      ::LoadImageW(instance(), MAKEINTRESOURCEW(id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR | LR_SHARED));
  // A missing state icon falls back to the program's own; the test on id stops the recursion when
  // that one is missing too.
  if (!h && id != kIconApp) return icon(kIconApp);
  return h;
}

// Used for the first showing and again after Explorer restarts, so it builds the icon from the
// last state and tip shown. If adding fails, added_ stays false, which holds back later changes
// and balloons until another attempt succeeds.
void Win32TrayIcon::add_icon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = kIconUid;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kIconMessage;
  shown_icon_ = state_icon_id(shown_state_);
  data.hIcon = icon(shown_icon_);
  copy_field(data.szTip, shown_tip_.empty() ? name_ : shown_tip_);
  added_ = ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  if (added_ || area_warned_) return;
  // Without the icon the menu cannot be reached: the window stands in for it, once.
  area_warned_ = true;
  log_window(Level::Warning, "No notification area found: the window is shown instead of the icon.");
  if (hooks_.no_area) hooks_.no_area();
}

void Win32TrayIcon::refresh_status() {
  if (stopped_ || !shown_) return;
  const StatusSnapshot s = hooks_.status ? hooks_.status() : StatusSnapshot{};
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = kIconUid;
  // The version tells cheaply whether the status changed. The tip is compared by its text instead,
  // so it is renewed even under an unchanged version.
  if (s.version != shown_version_) {
    shown_version_ = s.version;
    shown_state_ = s.state;
    const int id = state_icon_id(shown_state_);
    if (id != shown_icon_) {
      shown_icon_ = id;
      data.uFlags |= NIF_ICON;
      data.hIcon = icon(id);
    }
  }
  const std::string tip = status_tooltip(name_, s);
  if (tip != shown_tip_) {
    shown_tip_ = tip;
    data.uFlags |= NIF_TIP;
    copy_field(data.szTip, tip);
    std::string line = tip;
    for (char& c : line)
      if (c == '\n') c = '|';
    log_window(Level::Debug, "Tray: " + line);
  }
  // The remembered icon and tip are updated even while no icon is present; add_icon takes them up
  // later.
  if (data.uFlags != 0 && added_) ::Shell_NotifyIconW(NIM_MODIFY, &data);
}

void Win32TrayIcon::open_menu() {
  if (stopped_) return;
  const int held = hooks_.held_back ? hooks_.held_back() : 0;
  const bool allowed = hooks_.allowed ? hooks_.allowed() : false;
  // A copy for this one opening: the menu runs its own message loop, in which a posted
  // install_menu can replace entries_.
  const std::vector<TrayMenuItem> items = tray_menu_items(entries_, held, allowed);
  HMENU menu = ::CreatePopupMenu();
  if (!menu) return;
  for (const TrayMenuItem& item : items)
    ::AppendMenuW(menu, MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED), item.id, win::widen(item.label).c_str());
  POINT at{};
  ::GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only while its window is in the foreground.
  ::SetForegroundWindow(window_);
  // TPM_RETURNCMD makes the call wait and return the chosen id, or 0 when the menu is dismissed.
  const UINT id = static_cast<UINT>(
      ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr));
  ::PostMessageW(window_, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
  const TrayChoice choice = tray_choice(items, id);
  if (choice.kind == TrayChoice::Kind::Entry) {
    // Tested again because stop may have been called while the menu was open.
    if (!stopped_) clicks_.put(choice.label);
  } else if (choice.kind == TrayChoice::Kind::Allow) {
    if (hooks_.allow) hooks_.allow();
  }
}

LRESULT CALLBACK Win32TrayIcon::procedure(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  Win32TrayIcon* self = object_of<Win32TrayIcon>(hwnd, msg, lparam);
  // WM_NCCREATE goes to the default procedure, whose nonzero answer lets the creation of the
  // window go on.
  if (!self || msg == WM_NCCREATE) return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  return self->handle(msg, wparam, lparam);
}

LRESULT Win32TrayIcon::handle(UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == kIconMessage) {
    // Either button opens the menu; it is the icon's only use.
    switch (LOWORD(lparam)) {
      case WM_LBUTTONUP:
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU:
        open_menu();
        break;
      default:
        break;
    }
    return 0;
  }
  if (msg == WM_TIMER && wparam == kStatusTimer) {
    refresh_status();
    return 0;
  }
  // If registration failed the number is 0, which equals WM_NULL, the message open_menu posts
  // after each menu; the first test keeps the two apart.
  if (taskbar_created_ != 0 && msg == taskbar_created_) {
    if (shown_ && !stopped_) add_icon();
    return 0;
  }
  return ::DefWindowProcW(window_, msg, wparam, lparam);
}

void Win32TrayIcon::install_menu(std::vector<MenuEntry> entries) {
  // The lambda is mutable so that the list can be moved out of it; entries_ itself changes on the
  // window's thread.
  root_.post([this, entries = std::move(entries)]() mutable { entries_ = std::move(entries); });
}

void Win32TrayIcon::show() {
  root_.post([this] {
    if (stopped_ || shown_) return;
    // Has to be set before refresh_status, which does nothing while it is false. It also makes a
    // second show without effect.
    shown_ = true;
    add_icon();
    refresh_status();
    ::SetTimer(window_, kStatusTimer, kStatusPollMs, nullptr);
  });
}

void Win32TrayIcon::stop() {
  // The exchange lets just the first caller through, so the destructor may call stop again after
  // an earlier one.
  if (stopped_.exchange(true)) return;
  // Wakes a thread waiting in next_click, which reads the empty value as the end.
  clicks_.put(std::nullopt);
  // The process may end right after this call: the icon leaves the notification area now, not
  // at the next turn of the message loop (the call is made from any thread).
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = kIconUid;
  ::Shell_NotifyIconW(NIM_DELETE, &data);
  root_.post([this] { ::KillTimer(window_, kStatusTimer); });
}

std::optional<std::string> Win32TrayIcon::next_click() {
  if (stopped_) return std::nullopt;
  // If stop comes between the test above and this call, its marker is in the queue, so the wait
  // still ends.
  auto click = clicks_.take();
  if (!click) clicks_.put(std::nullopt);  // keep the marker for any later call
  return click;
}

void Win32TrayIcon::notify(const std::string& text) {
  const Balloon b = balloon_for(text, hooks_.balloon_title);
  root_.post([this, b] {
    // Without an icon in the notification area there is nothing to attach a balloon to, so the
    // notification is dropped.
    if (stopped_ || !added_) return;
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = kIconUid;
    // With NIF_INFO alone the call leaves the icon's picture and tip as they are.
    data.uFlags = NIF_INFO;
    copy_field(data.szInfoTitle, b.title);
    copy_field(data.szInfo, b.text);
    data.dwInfoFlags = b.symbol == Balloon::Symbol::Error     ? NIIF_ERROR
                       : b.symbol == Balloon::Symbol::Warning ? NIIF_WARNING
                                                              : NIIF_INFO;
    ::Shell_NotifyIconW(NIM_MODIFY, &data);
  });
}

}  // namespace zarvo::win32
