// What each toast text is shown as: its kind (a toast replaces the last one of its kind), its
// urgency and its image; the image named by the icon theme where it is installed, else a file.
#include <gtest/gtest.h>

#include "gui/notification_qt.h"
#include "driver/sync_status.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace zarvo {
namespace {

TEST(ToastStyle, ChangesOfStateShareOneKindOtherTextsAreTheirOwn) {
  struct Case {
    std::string text;
    std::uint8_t urgency;
    std::string icon;
  };
  const Case state_toasts[] = {
      {kToastUnreachable, 2, "zarvo-infrakit-failing"},
      {kToastSignInRefused, 2, "zarvo-infrakit-failing"},
      {kToastReachable, 1, "zarvo-infrakit-idle"},
      {kToastStopped, 1, "zarvo-infrakit-stopped"},
      {kToastNotConfigured, 1, "zarvo-infrakit-idle"},
      {"Sync started.", 1, "zarvo-infrakit-syncing"},
  };
  const std::string kind = toast_style(kToastUnreachable).kind;
  for (const Case& c : state_toasts) {
    SCOPED_TRACE(c.text);
    const ToastStyle st = toast_style(c.text);
    EXPECT_EQ(st.kind, kind) << "a change of state replaces the toast of the last one";
    EXPECT_EQ(st.urgency, c.urgency);
    EXPECT_EQ(st.icon_name, c.icon);
  }
  // Texts of the Parts: each its own kind, so the same text again replaces itself, and no
  // other text replaces it.
  const std::string others[] = {"Wait until the iteration is over!", "Saved!", "Exit app.",
                                "Wait for the last iteration to complete. Then CLICK 'Sync Now' again."};
  for (const std::string& t : others) {
    const ToastStyle st = toast_style(t);
    EXPECT_NE(st.kind, kind) << t;
    EXPECT_EQ(st.urgency, 1) << t;
    EXPECT_EQ(st.icon_name, "zarvo-infrakit") << t;
    for (const std::string& u : others) {
      if (u != t) {
        EXPECT_NE(st.kind, toast_style(u).kind) << t << " / " << u;
      }
    }
  }
}

TEST(ToastStyle, ImageIsTheThemeNameWhereInstalledElseTheFile) {
  test::TempDir dir;
  const auto theme = dir.path() / "theme", files = dir.path() / "files";
  test::spit(theme / "48x48" / "status" / "zarvo-infrakit-failing.png", "png");
  test::spit(files / "48x48" / "status" / "zarvo-infrakit-idle.png", "png");
  test::spit(files / "48x48" / "apps" / "zarvo-infrakit.png", "png");
  EXPECT_EQ(toast_image("zarvo-infrakit-failing", theme, files), "zarvo-infrakit-failing");
  EXPECT_EQ(toast_image("zarvo-infrakit-idle", theme, files),
            (files / "48x48" / "status" / "zarvo-infrakit-idle.png").string());
  EXPECT_EQ(toast_image("zarvo-infrakit", {}, files), (files / "48x48" / "apps" / "zarvo-infrakit.png").string());
  EXPECT_EQ(toast_image("zarvo-infrakit-stopped", theme, files), "");
}

}  // namespace
}  // namespace zarvo
