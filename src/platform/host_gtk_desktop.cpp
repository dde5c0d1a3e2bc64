// Desktop notices through libnotify and sounds through GStreamer.

#include <gst/gst.h>
#include <libnotify/notify.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "platform/desktop.hpp"

namespace qvn {

// Escapes only the three characters that open markup in a notification body; quotes pass through
// unchanged, so the result fits element text only. For example, "a<b & c" becomes "a&lt;b &amp;
// c".
std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

// Serializes libnotify use, both its start-up and each notice, across the threads that call
// show_desktop_notice.
std::mutex g_notify_mutex;

// Asks the notification server for its capabilities on every call and returns true only when
// "body-markup" is among them. The list and its strings are freed after the scan.
bool server_reads_markup() {
    bool markup = false;
    GList* caps = notify_get_server_caps();
    for (GList* c = caps; c; c = c->next)
        if (std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    g_list_free_full(caps, g_free);
    return markup;
}

}  // namespace

void show_desktop_notice(std::string_view title, std::string_view body) {
    std::lock_guard lock(g_notify_mutex);
    // libnotify is started on the first notice. If it cannot start, this notice is dropped
    // silently and the next call tries again.
    if (!notify_is_initted() && !notify_init("Qo Mirrowen")) return;
    // Names in the body come from other PCs: markup in them must show as text.
    std::string shown = server_reads_markup() ? escape_markup(body) : std::string(body);
    NotifyNotification* notice = notify_notification_new(std::string(title).c_str(), shown.c_str(), nullptr);
    GError* failure = nullptr;
    // A failure to show is discarded; the error is freed only when one was set.
    if (!notify_notification_show(notice, &failure) && failure) g_error_free(failure);
    g_object_unref(notice);
}

// Plays a WAV held in memory on a detached thread, so the caller never waits. The captured
// shared_ptr keeps the bytes alive until that thread is done. A null or empty sound does nothing.
void play_sound_async(std::shared_ptr<const std::string> wav) {
    if (!wav || wav->empty()) return;
    std::thread([wav = std::move(wav)] {
        static std::once_flag once;
        static bool ready = false;
        // GStreamer is started once per process, shared by every sound thread. If that fails, this
        // call and all later ones return without playing.
        std::call_once(once, [] { ready = gst_init_check(nullptr, nullptr, nullptr); });
        if (!ready) return;
        GstElement* pipeline = gst_parse_launch(
            "appsrc name=src ! wavparse ! audioconvert ! audioresample ! autoaudiosink", nullptr);
        if (!pipeline) return;
        GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
        if (!src) {
            gst_object_unref(pipeline);
            return;
        }
        // The whole file is copied into one buffer and pushed before end-of-stream, so wavparse
        // gets the complete data in one piece.
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, wav->size(), nullptr);
        gst_buffer_fill(buffer, 0, wav->data(), wav->size());
        GstFlowReturn flow;
        g_signal_emit_by_name(src, "push-buffer", buffer, &flow);
        gst_buffer_unref(buffer);
        g_signal_emit_by_name(src, "end-of-stream", &flow);
        gst_object_unref(src);
        if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
            GstBus* bus = gst_element_get_bus(pipeline);
            // Waits at most five seconds for the end or an error. A longer sound is cut off when
            // the pipeline is set to NULL below.
            GstMessage* end = gst_bus_timed_pop_filtered(bus, 5 * GST_SECOND,
                                                         static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
            if (end) gst_message_unref(end);
            gst_object_unref(bus);
        }
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }).detach();
}

}  // namespace qvn
