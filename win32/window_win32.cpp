/*
 * Builds and runs a window that pairs a log view with a settings form. Showing it creates the
 * window on demand: controls, fonts, first field contents, stored log records, and then a sink
 * that appends new records. Window messages pass through a static procedure to the object whose
 * pointer was stored at creation, and from there to layout, save, folder opening or hiding. Hiding
 * keeps the window and its sink, while discarding detaches the sink before the handles go, so a
 * later show starts afresh. The window handle doubles as the state flag: null means there is
 * nothing to hide, discard or translate for.
 */
#include "win32/window_win32.h"

#include <shellapi.h>

#include <stdexcept>

#include "platform/windows/win_util.h"
#include "win32/shell_text.h"

namespace zarvo::win32 {

namespace {

// These ids arrive in the low word of WM_COMMAND, so they must stay clear of IDOK (1) and IDCANCEL
// (2), which the dialog keys send.
constexpr int kIdLogView = 201;
constexpr int kIdUsername = 202;
constexpr int kIdPassword = 203;
constexpr int kIdInterval = 204;
constexpr int kIdSave = 205;
constexpr int kIdOpenLogs = 206;

HINSTANCE instance() { return ::GetModuleHandleW(nullptr); }

// The buffer has one extra place for the terminating null, and the final resize drops it: "abc"
// gives n = 3, a buffer of 4 and a result of 3. An empty control or a failed read yields an empty
// string.
std::string text_of(HWND control) {
  const int n = ::GetWindowTextLengthW(control);
  std::wstring w(static_cast<std::size_t>(n) + 1, L'\0');
  const int got = ::GetWindowTextW(control, w.data(), n + 1);
  w.resize(static_cast<std::size_t>(got > 0 ? got : 0));
  return win::narrow(w);
}

}  // namespace

LogWindow::LogWindow(WindowHooks hooks) : hooks_(std::move(hooks)) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &LogWindow::procedure;
  wc.hInstance = instance();
  wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.hIcon = ::LoadIconW(instance(), MAKEINTRESOURCEW(kIconApp));
  wc.lpszClassName = L"ZarvoInfrakitWindow";
  // An existing class is accepted, so another LogWindow can be constructed in the same process.
  // Sharing it works because the procedure finds its object through each window's own data.
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    throw std::runtime_error("cannot register the window class: " + win::error_text(::GetLastError()));
}

LogWindow::~LogWindow() { discard(); }

void LogWindow::create() {
  // The last argument carries this object to WM_NCCREATE, where the procedure stores it. Messages
  // sent during this call still get default handling, because window_ is assigned only on return.
  window_ = ::CreateWindowExW(WS_EX_CONTROLPARENT, L"ZarvoInfrakitWindow", win::widen(hooks_.title).c_str(),
                              WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 980, 420, nullptr, nullptr,
                              instance(), this);
  if (!window_) throw std::runtime_error("cannot make the window: " + win::error_text(::GetLastError()));

  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
    font_ = ::CreateFontIndirectW(&metrics.lfMessageFont);
  // A negative height asks for the character height rather than the cell height.
  fixed_font_ = ::CreateFontW(-13, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                              CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FIXED_PITCH | FF_MODERN, L"Consolas");

  // Controls start at a dummy size, since layout() places them all. Without font_ they keep the
  // system font.
  auto control = [&](const wchar_t* cls, const wchar_t* text, DWORD style, int id, DWORD ex = 0) {
    HWND h = ::CreateWindowExW(ex, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, window_,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance(), nullptr);
    if (h && font_) ::SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    return h;
  };
  logger_box_ = control(L"BUTTON", L"Logger", BS_GROUPBOX, 0);
  config_box_ = control(L"BUTTON", L"Config", BS_GROUPBOX, 0);
  log_view_ = control(L"EDIT", L"", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_HSCROLL,
                      kIdLogView, WS_EX_CLIENTEDGE);
  if (fixed_font_) ::SendMessageW(log_view_, WM_SETFONT, reinterpret_cast<WPARAM>(fixed_font_), FALSE);
  ::SendMessageW(log_view_, EM_SETLIMITTEXT, 0x7FFFFFFE, 0);
  const wchar_t* names[3] = {L"Username:", L"Password:", L"Sync time(s):"};
  for (int i = 0; i < 3; ++i) labels_[i] = control(L"STATIC", names[i], SS_RIGHT, 0);
  username_ = control(L"EDIT", L"", ES_AUTOHSCROLL | WS_TABSTOP, kIdUsername, WS_EX_CLIENTEDGE);
  password_ = control(L"EDIT", L"", ES_AUTOHSCROLL | ES_PASSWORD | WS_TABSTOP, kIdPassword, WS_EX_CLIENTEDGE);
  ::SendMessageW(password_, EM_SETPASSWORDCHAR, L'*', 0);
  interval_ = control(L"EDIT", L"", ES_AUTOHSCROLL | WS_TABSTOP, kIdInterval, WS_EX_CLIENTEDGE);
  save_ = control(L"BUTTON", L"Save config", BS_DEFPUSHBUTTON | WS_TABSTOP, kIdSave);
  open_logs_ = control(L"BUTTON", L"Open Logfile", BS_PUSHBUTTON | WS_TABSTOP, kIdOpenLogs);

  if (hooks_.read_settings) {
    const SettingsFields f = hooks_.read_settings();
    ::SetWindowTextW(username_, win::widen(f.username).c_str());
    ::SetWindowTextW(password_, win::widen(f.password).c_str());
    ::SetWindowTextW(interval_, win::widen(f.interval).c_str());
  }
  // The size message sent while the window was being created never reached handle(), so the first
  // placement has to be done here.
  layout();

  // Every stored record once, then the new ones from the drain (both on this thread, so none
  // is shown twice or left out).
  if (hooks_.stored_records)
    for (const LogRecord& r : hooks_.stored_records()) append(r);
  QueueHandler::attach([this](const LogRecord& r) { append(r); });
  if (hooks_.set_open) hooks_.set_open(true);
  ::SetFocus(username_);
}

// Worked example for a 960 by 380 client area: half = 480, x = 488 and box_w = 464. Entries start
// at 614 and are 322 wide, in rows at y = 24, 58 and 92; the buttons sit at y = 134, each 220
// wide. Taking box_w from w - half gives the right side the odd pixel.
void LogWindow::layout() {
  RECT rc{};
  ::GetClientRect(window_, &rc);
  const int w = rc.right, h = rc.bottom, pad = 8, half = w / 2;
  const int row = 26, label_w = 110;
  ::MoveWindow(logger_box_, pad, pad, half - 2 * pad, h - 2 * pad, TRUE);
  ::MoveWindow(log_view_, 2 * pad, 3 * pad, half - 4 * pad, h - 5 * pad, TRUE);
  const int x = half + pad, box_w = w - half - 2 * pad;
  ::MoveWindow(config_box_, x, pad, box_w, h - 2 * pad, TRUE);
  HWND entries[3] = {username_, password_, interval_};
  for (int i = 0; i < 3; ++i) {
    const int y = 3 * pad + i * (row + pad);
    ::MoveWindow(labels_[i], x + pad, y + 4, label_w, row - 4, TRUE);
    ::MoveWindow(entries[i], x + 2 * pad + label_w, y, box_w - label_w - 4 * pad, row, TRUE);
  }
  const int by = 3 * pad + 3 * (row + pad) + pad, bw = (box_w - 3 * pad) / 2;
  ::MoveWindow(save_, x + pad, by, bw, row + 4, TRUE);
  ::MoveWindow(open_logs_, x + 2 * pad + bw, by, bw, row + 4, TRUE);
}

void LogWindow::append(const LogRecord& record) {
  if (!log_view_) return;
  const std::wstring line = win::widen(crlf_lines(format_view_line(record)) + "\r\n");
  int length = ::GetWindowTextLengthW(log_view_);
  // Trimming a quarter at once, about a million characters, keeps a full view from being cut again
  // on each new record.
  if (length + static_cast<int>(line.size()) > kViewMaxChars) {
    // The oldest lines give way: up to the start of the line that follows the first quarter.
    const LRESULT at = ::SendMessageW(log_view_, EM_LINEFROMCHAR, kViewMaxChars / 4, 0);
    const LRESULT cut = ::SendMessageW(log_view_, EM_LINEINDEX, at + 1, 0);
    // EM_LINEINDEX gives -1 when no following line exists, and then nothing is cut.
    if (cut > 0) {
      ::SendMessageW(log_view_, EM_SETSEL, 0, cut);
      ::SendMessageW(log_view_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
      // The text is now shorter, and the append position below must be its new end.
      length = ::GetWindowTextLengthW(log_view_);
    }
  }
  ::SendMessageW(log_view_, EM_SETSEL, length, length);
  ::SendMessageW(log_view_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line.c_str()));
  ::SendMessageW(log_view_, EM_SCROLLCARET, 0, 0);
}

void LogWindow::save() {
  // The entries keep what was typed whatever the outcome, so a failed save can be repeated.
  if (hooks_.save) hooks_.save({text_of(username_), text_of(password_), text_of(interval_)});
}

void LogWindow::open_logs() {
  if (!hooks_.log_folder) return;
  const std::filesystem::path folder = hooks_.log_folder();
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(window_, L"explore", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success with a value above 32; smaller values are error codes.
  if (result <= 32) log_window(Level::Debug, "File manager did not start for " + folder.string());
}

void LogWindow::show() {
  if (!window_) create();
  ::ShowWindow(window_, ::IsIconic(window_) ? SW_RESTORE : SW_SHOW);
  ::SetForegroundWindow(window_);
}

void LogWindow::hide() {
  if (window_) ::ShowWindow(window_, SW_HIDE);
}

// Repeated calls do nothing, so the destructor may follow an earlier discard. The sink is detached
// first because its callback captures this object.
void LogWindow::discard() {
  if (!window_) return;
  QueueHandler::detach();
  HWND w = window_;
  // Cleared before DestroyWindow, so messages sent during destruction fail the procedure's handle
  // check and get default handling.
  window_ = nullptr;
  log_view_ = nullptr;
  ::DestroyWindow(w);
  // The fonts are deleted only after the controls that use them are destroyed.
  if (font_) ::DeleteObject(font_);
  if (fixed_font_) ::DeleteObject(fixed_font_);
  font_ = fixed_font_ = nullptr;
  if (hooks_.set_open) hooks_.set_open(false);
}

// Key messages go to the focused control, hence the child check. Must run before the message is
// dispatched; returning true after Ctrl+Q stops the loop from handling a message whose window is
// gone.
bool LogWindow::pre_translate(MSG& msg) {
  if (!window_ || (msg.hwnd != window_ && !::IsChild(window_, msg.hwnd))) return false;
  if (msg.message == WM_KEYDOWN && msg.wParam == 'Q' && (::GetKeyState(VK_CONTROL) & 0x8000)) {
    discard();
    return true;
  }
  return ::IsDialogMessageW(window_, &msg) != FALSE;
}

LRESULT CALLBACK LogWindow::procedure(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<LogWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  }
  auto* self = reinterpret_cast<LogWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Covers messages before the pointer is stored, during creation and during destruction.
  if (!self || self->window_ != hwnd) return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  return self->handle(msg, wparam, lparam);
}

LRESULT LogWindow::handle(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_SIZE:
      layout();
      return 0;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      // The buttons end at y = 164 in layout(), so a height of 260 leaves room for them below the
      // title bar.
      info->ptMinTrackSize = {640, 260};
      return 0;
    }
    // Default handling would destroy the window, so the message is consumed here.
    case WM_CLOSE:
      hide();
      return 0;
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case kIdSave:
        case IDOK:  // Enter in an entry
          save();
          return 0;
        case kIdOpenLogs:
          open_logs();
          return 0;
        case IDCANCEL:  // Esc
          hide();
          return 0;
        default:
          break;
      }
      break;
    default:
      break;
  }
  return ::DefWindowProcW(window_, msg, wparam, lparam);
}

}  // namespace zarvo::win32
