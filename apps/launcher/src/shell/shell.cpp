#include "shell/shell.hpp"

#include "app.hpp"
#include "commands.hpp"
#include "json.hpp"
#include "shell/shell_impl.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell {

namespace {

constexpr int kWidth = 980;
constexpr int kHeight = 640;
constexpr int kMinimumWidth = 820;
constexpr int kMinimumHeight = 560;
constexpr const char* kChannel = "velmora";

// Injected before the page's own script, in the top frame of our origin only. The page reaches
// the back end through window.__velmora; the shell delivers events through __velmora_emit.
// Every frame sees the message handler, so each call carries a key that only this script knows
// (kKeyMark is replaced by it when the window is built).
constexpr std::string_view kKeyMark = "@KEY@";
constexpr const char* kBridgeScript = R"js((() => {
  'use strict';
  const channel = window.webkit.messageHandlers.velmora;
  const key = '@KEY@';
  const listeners = new Map();
  const invoke = (cmd, args) =>
    channel.postMessage({ cmd, args, key }).then((answer) =>
      answer.ok ? answer.value : Promise.reject(answer.value));
  const listen = (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event).delete(handler);
  };
  const emit = (event, payload) => {
    for (const handler of listeners.get(event) ?? []) {
      try { handler({ event, payload }); } catch (error) { console.error(error); }
    }
  };
  Object.defineProperty(window, '__velmora', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__velmora_emit', { value: emit });
})();)js";

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

// Runs `work` on the window's thread: at once when called there, else at its next turn, in the
// order of the calls. (g_main_context_invoke would run it on the calling thread whenever that
// thread can take the context, between turns of the loop or after it has ended, ahead of what is
// already queued: progress would then reach the page out of order.)
void on_window_thread(std::function<void()> work) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context)) {
    work();
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
}

// The page's pending promise for one invocation.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }

  // The bridge resolves or rejects the promise from this envelope.
  void answer(const Answer& answer) {
    const std::string envelope = std::string("{\"ok\":") + (answer.ok ? "true" : "false") +
                                 ",\"value\":" + answer.json + "}";
    Owned<JSCValue> value(jsc_value_new_from_json(context_, envelope.c_str()));
    webkit_script_message_reply_return_value(reply_, value.get());
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// A weak reference to the view that any thread may hold; only the window's thread uses it.
class ViewRef {
 public:
  explicit ViewRef(WebKitWebView* view) { g_weak_ref_init(&view_, view); }
  ViewRef(const ViewRef&) = delete;
  ViewRef& operator=(const ViewRef&) = delete;
  ~ViewRef() { g_weak_ref_clear(&view_); }
  Owned<WebKitWebView> get() {
    return Owned<WebKitWebView>(WEBKIT_WEB_VIEW(g_weak_ref_get(&view_)));
  }

 private:
  GWeakRef view_;
};

// The events on their way to the page, from emit until the page has run them. A download that
// outruns the page waits for it instead of piling up scripts for the window's thread without
// bound. An event that finds no room in time is held instead, and goes as soon as the page takes
// one again: the page shows each update's last step, so only the latest event of each lane (an
// event name and the start it tells of) is held, and a held one that a later one replaces is
// dropped. Steps in between may be lost while the page stands still, never the last one.
class EventFlow {
 public:
  // Whether `script` may go now; when not, it is held.
  bool enter(const std::string& lane, const std::string& script) {
    std::unique_lock lock(mutex_);
    // Once the page has kept the worker waiting in vain, later events are held at once until
    // the held ones have gone, rather than each holding the download up for as long; none
    // overtakes a held one.
    const auto patience = held_.empty() ? kPatience : std::chrono::seconds(0);
    if (room_.wait_for(lock, patience,
                       [this] { return held_.empty() && in_flight_ < kMostInFlight; })) {
      ++in_flight_;
      return true;
    }
    const auto same = std::ranges::find(held_, lane, &Held::lane);
    if (same == held_.end())
      held_.push_back({lane, script});
    else
      same->script = script;
    return false;
  }

  // The page has run an event; its place goes to the oldest held event, given back to be sent.
  std::optional<std::string> leave() {
    const std::lock_guard lock(mutex_);
    if (!held_.empty()) {
      std::string next = std::move(held_.front().script);
      held_.erase(held_.begin());
      return next;
    }
    --in_flight_;
    room_.notify_one();
    return std::nullopt;
  }

 private:
  struct Held {
    std::string lane;
    std::string script;
  };

  static constexpr int kMostInFlight = 16;
  static constexpr std::chrono::seconds kPatience{2};
  std::mutex mutex_;
  std::condition_variable room_;
  int in_flight_ = 0;
  std::vector<Held> held_;  // in the order their lanes were first held
};

void run_in_page(WebKitWebView* view, const std::string& script, std::shared_ptr<EventFlow> flow);

// An event of `flow` has left the way to the page: the event it held next goes in its place,
// unless no page is left to run it (none, or one being destroyed), when every held event goes.
void pass_turn(WebKitWebView* view, const std::shared_ptr<EventFlow>& flow) {
  for (auto next = flow->leave(); next; next = flow->leave()) {
    if (view && !gtk_widget_in_destruction(GTK_WIDGET(view))) {
      run_in_page(view, *next, flow);
      return;
    }
  }
}

// Runs `script` in the page; `flow`, when given, hears once the page has run it.
void run_in_page(WebKitWebView* view, const std::string& script, std::shared_ptr<EventFlow> flow) {
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<EventFlow>> flow(
            static_cast<std::shared_ptr<EventFlow>*>(data));
        WebKitWebView* view = WEBKIT_WEB_VIEW(source);
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, nullptr))
          g_object_unref(value);
        if (*flow) pass_turn(view, *flow);
      },
      new std::shared_ptr<EventFlow>(std::move(flow)));
}

// The events of one start share a lane: the page shows the last step of each.
std::string lane_of(std::string_view name, const OrderedJson& payload) {
  std::string lane(name);
  if (payload.is_object() && payload.contains("profileId"))
    lane += "\n" + compact(payload["profileId"]);
  return lane;
}

// Events for the window: each becomes a call of the bridge's dispatcher in the page.
class WindowEvents final : public Events {
 public:
  explicit WindowEvents(WebKitWebView* view) : view_(std::make_shared<ViewRef>(view)) {}

  void emit(std::string_view name, const OrderedJson& payload) override {
    std::string script =
        "window.__velmora_emit(" + compact(OrderedJson(name)) + "," + compact(payload) + ")";
    // The window's own thread cannot wait for itself; what it sends is never a flood.
    if (g_main_context_is_owner(g_main_context_default())) {
      if (auto view = view_->get()) run_in_page(view.get(), script, nullptr);
      return;
    }
    if (!flow_->enter(lane_of(name, payload), script)) return;
    on_window_thread([view_ref = view_, flow = flow_, script = std::move(script)] {
      if (auto view = view_ref->get())
        run_in_page(view.get(), script, flow);
      else
        pass_turn(nullptr, flow);
    });
  }

 private:
  std::shared_ptr<ViewRef> view_;
  std::shared_ptr<EventFlow> flow_ = std::make_shared<EventFlow>();
};

// 128 random bits as hexadecimal digits, new for every window.
std::string new_key() {
  std::random_device random;
  std::string key;
  for (int i = 0; i < 4; ++i) {
    char piece[9];
    std::snprintf(piece, sizeof piece, "%08x", static_cast<unsigned>(random()));
    key += piece;
  }
  return key;
}

// Whether a message came through the bridge, the only script that knows the key.
bool from_bridge(const std::expected<Json, std::string>& invocation, const std::string& key) {
  if (!invocation || !invocation->is_object()) return false;
  const auto given = invocation->find("key");
  return given != invocation->end() && given->is_string() &&
         given->get_ref<const std::string&>() == key;
}

void serve(WebKitURISchemeRequest* request, gpointer page_pointer) {
  const Page& page = *static_cast<const Page*>(page_pointer);
  const ServedFile response = page.serve(webkit_uri_scheme_request_get_path(request));
  Owned<GInputStream> stream(g_memory_input_stream_new_from_bytes(
      g_bytes_new_static(response.body.data(), response.body.size())));
  Owned<WebKitURISchemeResponse> reply(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
  webkit_uri_scheme_response_set_content_type(reply.get(),
                                              std::string(response.content_type).c_str());
  if (response.content_security_policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(*response.content_security_policy).c_str());
    webkit_uri_scheme_response_set_http_headers(reply.get(), headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

// The page may navigate within its own origin only, and never opens windows.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (is_page_uri(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))))
    return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Every size of the application icon, so that the desktop picks the one it draws at instead of
// scaling a single image. An icon that does not load is left out.
void set_icons(GtkWindow* window, std::span<const EmbeddedIcon> icons) {
  std::vector<Owned<GdkPixbufLoader>> loaders;
  GList* list = nullptr;
  for (const EmbeddedIcon& icon : icons) {
    Owned<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader || !gdk_pixbuf_loader_write(loader.get(), icon.data, icon.size, nullptr) ||
        !gdk_pixbuf_loader_close(loader.get(), nullptr))
      continue;
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get())) {
      list = g_list_append(list, pixbuf);
      loaders.push_back(std::move(loader));  // owns the pixbuf until the window holds it
    }
  }
  gtk_window_set_icon_list(window, list);
  g_list_free(list);
}

// GTK's own GL is never used: the view draws without GPU compositing. Left on, GTK probes GLX as
// the display opens, which without a GPU driver loads Mesa's software renderer before the window
// can be built. A player's own GDK_GL is kept.
constexpr const char* kNoGtkGl = "disable";
// What WebKit says, as a warning, when it finds GTK's GL off: the window turned it off itself.
constexpr std::string_view kGtkGlOffNotice = "Disabled hardware acceleration because GTK failed";

void hide_gtk_gl_notice(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (message && std::string_view(message).starts_with(kGtkGlOffNotice)) return;
  g_log_default_handler(domain, level, message, nullptr);
}

// The page's sizes under Ctrl+plus and Ctrl+minus, as browsers step them; Ctrl+0 gives back 1.
// The zoom is the view's, so it holds until the window closes.
constexpr std::array kZoomSteps{0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                1.25, 1.5,  1.75, 2.0, 2.5, 3.0};

enum class Zoom { in, out, reset };

// The zoom a key asks for: Ctrl with plus (or =, its key without Shift), minus or 0, on the main
// keys or the keypad.
std::optional<Zoom> zoom_key(const GdkEventKey& key) {
  const guint modifiers = key.state & gtk_accelerator_get_default_mod_mask() & ~GDK_SHIFT_MASK;
  if (modifiers != GDK_CONTROL_MASK) return std::nullopt;
  switch (key.keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      return Zoom::in;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      return Zoom::out;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      return Zoom::reset;
    default:
      return std::nullopt;
  }
}

// The next step up or down from `now`, which need not be a step itself; the ends stay put.
double zoomed(double now, Zoom zoom) {
  if (zoom == Zoom::reset) return 1.0;
  constexpr double kSame = 0.001;
  if (zoom == Zoom::in) {
    for (const double step : kZoomSteps)
      if (step > now + kSame) return step;
    return kZoomSteps.back();
  }
  for (const double step : kZoomSteps | std::views::reverse)
    if (step < now - kSame) return step;
  return kZoomSteps.front();
}

// Runs before the window hands the key to the view, so the page never sees a zoom key.
gboolean on_key_press(GtkWidget*, GdkEventKey* key, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const std::optional<Zoom> zoom = zoom_key(*key);
  if (!zoom || !impl->view) return FALSE;
  webkit_web_view_set_zoom_level(impl->view,
                                 zoomed(webkit_web_view_get_zoom_level(impl->view), *zoom));
  return TRUE;
}

void leave_gtk_gl_off() {
  if (g_setenv("GDK_GL", kNoGtkGl, FALSE) && g_strcmp0(g_getenv("GDK_GL"), kNoGtkGl) == 0)
    g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, hide_gtk_gl_notice, nullptr);
}

}  // namespace

namespace {

void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  impl->window = nullptr;
  impl->view = nullptr;
  if (gtk_main_level() > 0) gtk_main_quit();
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  char* text = jsc_value_to_json(message, 0);
  auto invocation = parse_json(text ? text : "null");
  g_free(text);
  // Only the page on our own origin may call commands, and only through the bridge in its top
  // frame: a frame inside the page, or a page the view was led to, has no key.
  if (!impl->view || !is_page_uri(webkit_web_view_get_uri(impl->view)) ||
      !from_bridge(invocation, impl->key)) {
    webkit_script_message_reply_return_error_message(reply, "Refused: not the launcher's page.");
    return TRUE;
  }
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  Responder respond([pending](Answer answer) {
    on_window_thread([pending, answer = std::move(answer)] { pending->answer(answer); });
  });

  const Json* name = invocation && invocation->is_object() && invocation->contains("cmd")
                         ? &(*invocation)["cmd"]
                         : nullptr;
  if (!name || !name->is_string() || !impl->store) {
    respond(Answer{false, compact(OrderedJson("The launcher could not read this call."))});
    return TRUE;
  }
  const Json args = invocation->value("args", Json(nullptr));
  dispatch(name->get_ref<const std::string&>(), args, *impl->store, impl->events, impl->runtime,
           std::move(respond));
  return TRUE;
}

}  // namespace

std::expected<std::unique_ptr<Shell>, std::string> Shell::open(const Page& page) {
  // The program name is the class the desktop file matches the window by.
  g_set_prgname(app::kIdentifier);
  g_set_application_name(app::kProductName);
  leave_gtk_gl_off();
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  std::unique_ptr<Shell> shell(new Shell(page));
  shell->impl_->build();
  return shell;
}

Shell::Shell(const Page& page) : impl_(std::make_unique<Impl>(page)) {}

Shell::~Shell() = default;

Shell::Impl::~Impl() {
  g_signal_handlers_disconnect_by_data(content, this);
  if (window) {
    g_signal_handlers_disconnect_by_data(window, this);
    gtk_widget_destroy(GTK_WIDGET(window));
  }
  g_object_unref(content);
  g_object_unref(context);
}

void Shell::set_store(Store store, std::size_t transfers) {
  impl_->store = std::move(store);
  impl_->runtime.transfers = transfers;
}

bool Shell::finish_tasks(std::chrono::milliseconds bound) { return impl_->runtime.stop(bound); }

const std::shared_ptr<Events>& Shell::events() const { return impl_->events; }

void Shell::Impl::build() {
  context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // One local page: nothing to gain from WebKit's page and resource caches.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), serve,
                                         const_cast<Page*>(&page), nullptr);

  content = webkit_user_content_manager_new();
  const std::string own_pages = std::string(kPageOrigin) + "/*";
  const char* const allow_list[] = {own_pages.c_str(), nullptr};
  key = new_key();
  std::string bridge_script = kBridgeScript;
  bridge_script.replace(bridge_script.find(kKeyMark), kKeyMark.size(), key);
  WebKitUserScript* bridge =
      webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel,
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::velmora", G_CALLBACK(on_message),
                   this);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A static page with one progress bar needs no GPU compositing; without it the web process
  // uses about 100 MB less.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  events = std::make_shared<WindowEvents>(view);

  window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, "Velmora");
  gtk_window_set_default_size(window, kWidth, kHeight);
  gtk_widget_set_size_request(GTK_WIDGET(window), kMinimumWidth, kMinimumHeight);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_role(window, "main");
  set_icons(window, kWindowIcons);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), this);
  webkit_web_view_load_uri(view, std::string(kPageUri).c_str());
  gtk_widget_show_all(GTK_WIDGET(window));
}

void Shell::run() {
  if (impl_->window) gtk_main();
}

}  // namespace velmora::shell
