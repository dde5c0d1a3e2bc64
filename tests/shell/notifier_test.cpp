// Desktop notices against a notification server of our own on a private session bus: the title
// and the body arrive as given, and a body that the server would read as markup is escaped.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/desktop.hpp"

namespace qvn {
namespace {

// Declares the notification interface the notifier talks to; in Notify the fourth and fifth
// in-arguments are the summary and body, which call reads as children 3 and 4.
constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// The fake server runs its own loop on a thread of its own.
class FakeNotificationServer {
public:
    // Starts a private session bus for this process, then the server thread, and returns only once
    // the name is owned, so a notice sent right after construction finds the server.
    FakeNotificationServer() {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);  // sets DBUS_SESSION_BUS_ADDRESS for this process
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        // The predicate covers a notify that comes before the wait starts; owned_ is set from the
        // running loop, so the wait also guarantees loop_ exists before the destructor can quit
        // it.
        changed_.wait(lock, [&] { return owned_; });
    }
    // Quits the server loop and joins its thread before stopping the bus.
    ~FakeNotificationServer() {
        g_main_loop_quit(loop_);
        thread_.join();
        // Only stopped, never taken down: that would wait for the process's bus connection, which
        // libnotify keeps until the process ends.
        g_test_dbus_stop(bus_);
    }
    // Takes effect from the next GetCapabilities answer; notices already received are untouched.
    void set_markup(bool on) {
        std::lock_guard lock(mutex_);
        markup_ = on;
    }
    // The (summary, body) of each Notify, waiting up to 10 s for `count` of them.
    std::vector<std::pair<std::string, std::string>> received(size_t count) {
        std::unique_lock lock(mutex_);
        // On timeout the copy may hold fewer than count, letting the test's size assertion report
        // the shortfall instead of hanging.
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return notices_.size() >= count; });
        return notices_;
    }

private:
    void serve() {
        // A context of its own is made thread-default before anything is registered, so the
        // object's calls and the name callback are dispatched by this thread's loop rather than
        // the test thread.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        // The session bus here is the private one, since g_test_dbus_up already pointed the
        // address at it.
        GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        // Captureless lambdas convert to the C function pointers GDBus takes; the server reaches
        // them through the user data this, and static keeps the table alive as long as the
        // registration.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer self) {
                static_cast<FakeNotificationServer*>(self)->call(method, params, invocation);
            },
            nullptr, nullptr, {}};
        // interfaces[0] is the only interface the XML declares.
        g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                          this, nullptr, nullptr);
        // When the name is acquired the callback sets owned_ under the lock and wakes the
        // constructor.
        g_bus_own_name_on_connection(
            connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer self) {
                auto* server = static_cast<FakeNotificationServer*>(self);
                std::lock_guard lock(server->mutex_);
                server->owned_ = true;
                server->changed_.notify_all();
            },
            nullptr, this, nullptr);
        // Blocks until the destructor quits the loop; the cleanup after it runs on this thread in
        // the reverse order of creation.
        g_main_loop_run(loop_);
        g_dbus_node_info_unref(node);
        g_object_unref(connection);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    void call(std::string_view method, GVariant* params, GDBusMethodInvocation* invocation) {
        // Runs on the server thread; the lock shares markup_ and notices_ with the test thread.
        std::lock_guard lock(mutex_);
        if (method == "GetCapabilities") {
            GVariantBuilder caps;
            g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&caps, "s", "body");
            // body-markup is offered only while markup_ is on, which is what decides between the
            // escaped and the plain body in the test below.
            if (markup_) g_variant_builder_add(&caps, "s", "body-markup");
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
        } else if (method == "Notify") {
            const gchar* summary = nullptr;
            const gchar* body = nullptr;
            // &s borrows the strings from params, so emplace_back copies them into std::string
            // before params can go.
            g_variant_get_child(params, 3, "&s", &summary);
            g_variant_get_child(params, 4, "&s", &body);
            notices_.emplace_back(summary, body);
            changed_.notify_all();
            // The reply id is the running count, so the first notice gets 1.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", static_cast<guint32>(notices_.size())));
        } else if (method == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "qvn", "1", "1.2"));
        } else {
            // Any other method, CloseNotification here, gets an empty reply.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    GTestDBus* bus_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool owned_ = false;
    bool markup_ = true;
    std::vector<std::pair<std::string, std::string>> notices_;
};

TEST(DesktopNotice, TitleAndBodyReachTheServerWithMarkupShownAsText) {
    FakeNotificationServer server;
    // Sent while the server advertises body-markup.
    show_desktop_notice("Ann <b>joined</b> Scrims", "Scrims & <i>friends</i> · 1:05");
    server.set_markup(false);
    // Capabilities change between the two notices, so the plain second body the test expects
    // requires them to be read again after the first.
    show_desktop_notice("Moment marked", "a < b");
    auto got = server.received(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, "Ann <b>joined</b> Scrims");  // a title is never read as markup
    // With markup offered, &, < and > in the body become entities while the middle dot passes as
    // is.
    EXPECT_EQ(got[0].second, "Scrims &amp; &lt;i&gt;friends&lt;/i&gt; · 1:05");
    EXPECT_EQ(got[1], std::make_pair(std::string("Moment marked"), std::string("a < b")));
}

TEST(DesktopNotice, EscapeMarkup) {
    // Only &, < and > are replaced; the double quote stays.
    EXPECT_EQ(escape_markup("a&b<c>d \"e\""), "a&amp;b&lt;c&gt;d \"e\"");
}

}  // namespace
}  // namespace qvn
