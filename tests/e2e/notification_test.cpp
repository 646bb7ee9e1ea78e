// Toasts of the built agent through a stand-in notification service on a private session bus.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "qt_app.h"

namespace zarvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A session bus of the test's own, without service activation.
class PrivateBus {
 public:
  // Writes the configuration, starts dbus-daemon and returns once its socket file exists, or
  // records a test failure after 10 seconds.
  explicit PrivateBus(const fs::path& dir) {
    socket_ = dir / "bus";
    auto conf = dir / "bus.conf";
    // The temporary stream is closed at the end of this statement, so the configuration is on disk
    // before the daemon is started.
    std::ofstream(conf) << "<busconfig><type>session</type><listen>unix:path=" << socket_.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    // The option --nofork keeps the daemon as the direct child, so `pid_` is the process that the
    // destructor has to kill and reap.
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string arg = "--config-file=" + conf.string();
      ::execlp("dbus-daemon", "dbus-daemon", arg.c_str(), "--nofork", "--nopidfile", nullptr);
      ::_exit(127);
    }
    if (!eventually([&] { return fs::exists(socket_); }, 10s)) ADD_FAILURE() << "dbus-daemon (package dbus) did not start";
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string address() const { return "unix:path=" + socket_.string(); }

 private:
  fs::path socket_;
  pid_t pid_ = -1;
};

// org.freedesktop.Notifications: records every Notify call and answers it with an id.
class FakeNotifications : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  // Returning false leaves a message unhandled; only Notify on the notification interface is
  // recorded and answered.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != "org.freedesktop.Notifications" || message.member() != "Notify") return false;
    uint id;
    {
      // Appending and counting under one lock ties the id to the position of the call: the first
      // gets 1, the second 2. The reply is sent after the lock is released.
      std::lock_guard lock(mutex_);
      calls_.push_back(message.arguments());
      id = static_cast<uint>(calls_.size());
    }
    // The id must stay a `uint` inside the variant, because QtDBus derives the reply's wire type
    // from it and Notify returns an unsigned 32-bit integer.
    connection.send(message.createReply(QVariantList{QVariant::fromValue(id)}));
    return true;
  }
  // Returns a copy, so the caller can look through it while further calls arrive.
  std::vector<QVariantList> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<QVariantList> calls_;
};

TEST(Notifications, ToastCarriesAppNameTextAndIcon) {
  qt_app();  // QtDBus needs an application object
  Workdir wd;
  wd.env["ZARVO_BASE_URL"] = "http://127.0.0.1:9/kuura";
  PrivateBus bus(wd.path());
  wd.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();

  FakeNotifications service;
  {
    QDBusConnection conn = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "fake-notifications");
    ASSERT_TRUE(conn.isConnected()) << conn.lastError().message().toStdString();
    ASSERT_TRUE(conn.registerVirtualObject("/org/freedesktop/Notifications", &service));
    ASSERT_TRUE(conn.registerService("org.freedesktop.Notifications"));
  }

  // Without settings the first sign-in attempt gives the first toast.
  AgentProcess agent(wd);
  ASSERT_TRUE(process_until([&] { return !service.calls().empty(); }, 20s)) << wd.log_text() << agent.err();
  const QVariantList args = service.calls().front();
  ASSERT_EQ(args.size(), 8);
  EXPECT_EQ(args[0].toString().toStdString(), "ZARVO-Infrakit - 1.1.0.18.6");
  EXPECT_EQ(args[1].toUInt(), 0u);
  EXPECT_EQ(args[2].toString().toStdString(), fs::canonical(wd.path() / "favicon_new.ico").string());
  // Nothing was sent without settings: the toast asks for them and speaks of no failed login.
  EXPECT_EQ(args[4].toString().toStdString(), "Not signed in: enter user name, password and sync time under 'Config' and save them.");
  EXPECT_EQ(args[7].toInt(), -1);
  EXPECT_TRUE(agent.running());

  QDBusConnection::disconnectFromBus("fake-notifications");
}

// A bus without the service: the toast is dropped (a DEBUG line says so) and the agent goes on.
TEST(Notifications, NoServiceDropsTheToast) {
  Workdir wd;
  wd.env["ZARVO_BASE_URL"] = "http://127.0.0.1:9/kuura";
  PrivateBus bus(wd.path());
  wd.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  AgentProcess agent(wd, {"--debug"});
  auto dropped = [&] {
    for (const auto& l : wd.log_lines())
      if (l.level == "DEBUG" && l.message.starts_with("Toast not shown (") &&
          l.message.ends_with("): Not signed in: enter user name, password and sync time under 'Config' and save them."))
        return true;
    return false;
  };
  EXPECT_TRUE(eventually(dropped, 20s)) << wd.log_text();
  EXPECT_TRUE(agent.running());
}

}  // namespace
}  // namespace zarvo::e2e
